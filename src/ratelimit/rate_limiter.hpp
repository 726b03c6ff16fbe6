// The rate-limit primitive: atomically check and consume one unit of a
// (bucket, key) pair under a caller-given Limit.
#pragma once

#include <asio/awaitable.hpp>

#include <string>

#include "backend/backend.hpp"
#include "common/error.hpp"
#include "ratelimit/fail_open.hpp"
#include "ratelimit/limits.hpp"

namespace kelto {

// Implementations run validate_check_arguments before reading any state, then
// token_bucket_step or sliding_window_step on their stored state, and
// apply_fail_open to storage failures. Safe to call concurrently from any
// runtime thread.
class RateLimiter : public Backend {
public:
    Primitive primitive() const noexcept override { return Primitive::Ratelimit; }

    // One check with the limiter's configured fail-open default: `check` with
    // FailOpen::InstanceDefault, its result unchanged. Fails as `check` does.
    asio::awaitable<Result<Decision>> check_default(std::string bucket, std::string key, Limit limit);

    // Fails with the argument errors of validate_check_arguments (never failed
    // open), or with Unavailable/Backend when the storage step fails and the
    // resolved fail-open flag is false.
    virtual asio::awaitable<Result<Decision>> check(std::string bucket, std::string key, Limit limit,
                                                    FailOpen fail_open) = 0;
};

template <>
inline constexpr Primitive primitive_of<RateLimiter> = Primitive::Ratelimit;

}  // namespace kelto
