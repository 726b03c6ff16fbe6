// When a pool may try a new connection after connects have failed. While the
// server is down, every call that finds no idle connection would otherwise
// connect at once: a crowd of callers then makes hundreds of attempts a
// second, from every process, at a server trying to start again. Instead,
// after a failed connect the pool waits a growing, jittered delay (from
// 50 ms, doubling, at most 1 s) before its next attempt, makes one attempt at
// a time until one succeeds, and fails the calls in between at once with the
// last attempt's failure. The first success ends it all.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>

#include "common/db_error.hpp"
#include "common/duration.hpp"

namespace kelto::pg {

// The wait after `failures` failed connects in a row (1 or more), for a
// `jitter` in [0, 1]: the step min(50 ms * 2^(failures - 1), 1 s), scaled
// into its upper half (jitter 0 gives half the step, 1 the whole). Never more
// than 1 s, so a server back is tried again within a second.
Duration connect_backoff_delay(std::uint32_t failures, double jitter) noexcept;

// Not thread-safe: the pool's lock guards it. Times are given, never read,
// so that tests can drive them.
class ConnectBackoff {
public:
    using Clock = std::chrono::steady_clock;

    // An attempt let out: how (freely, while nothing failed lately, any
    // number at once; or as the one attempt after a back-off), and after
    // how many successes, so that a verdict arriving after a later success
    // is known for one on a spell that success ended.
    struct Attempt {
        enum class Kind { free, probe };
        Kind kind;
        std::uint64_t successes;
    };

    explicit ConnectBackoff(std::uint64_t seed) noexcept : rng_(seed) {}

    // Whether a new connection may be tried at `now`: always while no
    // connect has failed since the last success; after a failure, once its
    // delay has passed and no other attempt is out. nullopt: not now (the
    // caller fails with last_failure()).
    std::optional<Attempt> may_try(Clock::time_point now) noexcept;
    // The attempt let out connected: the back-off ends.
    void succeeded(const Attempt& attempt) noexcept;
    // The attempt failed with `failure` at `now`: the next try waits. An
    // attempt let out freely before the first failure was noted adds no step
    // of its own (a crowd that connected together fails together); one let
    // out before the last success changes nothing (the server has since
    // taken a connection).
    void failed(const Attempt& attempt, Clock::time_point now, DbFailure failure);
    // The attempt ended without a verdict on the server (cancelled, cut
    // short by its caller's own deadline, or its refusal sent the caller
    // back in line): another may go.
    void abandoned(const Attempt& attempt) noexcept;

    // The failure of the last failed attempt, while backing off.
    const std::optional<DbFailure>& last_failure() const noexcept { return last_failure_; }
    // Failed connects since the last success.
    std::uint32_t failures() const noexcept { return failures_; }
    // When the next attempt may go (past or now when it may).
    Clock::time_point retry_at() const noexcept { return retry_at_; }

private:
    std::uint64_t successes_ = 0;
    std::uint32_t failures_ = 0;
    bool probing_ = false;
    Clock::time_point retry_at_{};
    std::optional<DbFailure> last_failure_;
    std::minstd_rand rng_;
};

}  // namespace kelto::pg
