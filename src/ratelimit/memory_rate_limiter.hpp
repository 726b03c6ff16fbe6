// The in-process rate limiter: one map of bucket states behind one lock,
// private to this limiter (two clients in one process count apart) and lost
// with it. Time is read from a monotonic clock.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/seeded_hash.hpp"
#include "common/store_mutex.hpp"
#include "common/sweep_slices.hpp"
#include "ratelimit/rate_limiter.hpp"
#include "ratelimit/sliding_window.hpp"

namespace kelto {

// Checks validate, read the clock once, then look up, step and store in one
// critical section; they complete without suspending. Thread-safe; records no
// spans or metrics.
class MemoryRateLimiter final : public RateLimiter {
public:
    using Instant = std::chrono::steady_clock::time_point;
    using Clock = std::function<Instant()>;

    // Idle time after which maintain drops a pair's state.
    static constexpr std::chrono::seconds kIdlePurge{86'400};

    // `fail_open` is kept for symmetry with the durable limiter: nothing here can fail after validation.
    MemoryRateLimiter(std::string ns, bool fail_open);
    // With a clock of the caller's, which must be monotonic (tests move it by hand).
    MemoryRateLimiter(std::string ns, bool fail_open, Clock clock);

    std::string_view provider() const noexcept override { return "memory"; }
    bool durable() const noexcept override { return false; }
    std::string_view caveats() const noexcept override { return "per-process buckets, not shared across processes"; }
    bool completes_inline() const noexcept override { return true; }
    // Removes every pair last checked a day or more ago, a slice of the map at
    // a time. Never fails.
    asio::awaitable<Status> maintain() override;

    // Fails only with the argument errors of validate_check_arguments;
    // `fail_open` changes nothing here.
    asio::awaitable<Result<Decision>> check(std::string bucket, std::string key, Limit limit,
                                            FailOpen fail_open) override;

    // The synchronous body of check, for callers that are not coroutines. Thread-safe.
    Result<Decision> check_now(std::string_view bucket, std::string_view key, const Limit& limit);

    // Pairs held. Thread-safe.
    std::size_t bucket_count() const;
    // Tests: entries one slice of the purge looks at, and a hook it runs
    // between two slices without the lock. Call before any purge.
    void slice_sweeps(std::size_t size, std::function<void()> between) { slices_.set(size, std::move(between)); }

private:
    struct BucketState {
        std::optional<double> tokens;
        std::optional<SlidingWindowState> window;
        Instant last;
    };

    std::string ns_;
    Clock clock_;
    Instant epoch_;
    bool fail_open_;
    mutable StoreMutex mutex_;
    // Keyed by the namespaced bucket and the key, joined without ambiguity (pair_id).
    std::unordered_map<std::string, BucketState, SeededHash> buckets_;
    SweepSlices slices_;
};

}  // namespace kelto
