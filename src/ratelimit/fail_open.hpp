// What a check answers when its storage step fails: the fail-open policy.
#pragma once

#include <cstdint>

#include "common/error.hpp"
#include "ratelimit/limits.hpp"

namespace kelto {

// The caller's override of the limiter's configured fail-open default.
enum class FailOpen : std::uint8_t { InstanceDefault = 0, Allow = 1, Deny = 2 };

// Allow → true, Deny → false, InstanceDefault → `instance_default`. Pure.
bool resolve_fail_open(FailOpen flag, bool instance_default) noexcept;

// The answer given in place of a storage failure: allowed, remaining = limit = max,
// reset_after = per, no retry_after. Pure.
Decision fail_open_decision(const Limit& limit) noexcept;

// Settles the outcome of a storage step. An Unavailable or Backend failure
// becomes fail_open_decision when `fail_open` is true; every other failure
// (argument errors included) and every success pass through unchanged. Pure.
Result<Decision> apply_fail_open(Result<Decision> outcome, const Limit& limit, bool fail_open);

}  // namespace kelto
