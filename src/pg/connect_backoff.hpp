// When a pool may try a new connection after connects have failed. While the
// server is down, every call that finds no idle connection would otherwise
// connect at once: a crowd of callers then makes hundreds of attempts a
// second, from every process, at a server trying to start again. Instead,
// after a failed connect the pool paces its attempts by time: each one may go
// a growing, jittered step after the one before it (from 50 ms, doubling, at
// most 1 s), and the calls in between fail at once with the last attempt's
// failure. The first success ends it all.
//
// Paced by time, not by the end of the last attempt: an endpoint that takes
// a connection and never answers (a server still starting behind a proxy, a
// failed-over address, a half-open route) holds that attempt until its
// connect timeout, and the next goes when its step has passed all the same.
// Only a few may be out at once (kMostOut, fewer for a small pool), so a
// silent server holds those few, never the whole pool; a silence long enough
// to catch them all holds the pool's attempts until the first of them ends.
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

    // How many attempts may be out at once while backing off, at most.
    static constexpr std::uint32_t kMostOut = 3;

    // An attempt let out: how (freely, while nothing failed lately, any
    // number at once; or as one of the back-off's paced attempts), and after
    // how many successes, so that a verdict arriving after a later success
    // is known for one on a spell that success ended.
    struct Attempt {
        enum class Kind { free, probe };
        Kind kind;
        std::uint64_t successes;
    };

    // `most_out`: how many of the back-off's attempts may be out at once
    // (1 to kMostOut).
    explicit ConnectBackoff(std::uint64_t seed, std::uint32_t most_out = kMostOut) noexcept;

    // Whether a new connection may be tried at `now`: always while no
    // connect has failed since the last success; after a failure, once the
    // step since the last attempt (or failure) has passed and fewer than
    // most_out of its attempts are out. Letting one out sets the next
    // step, the longer for each attempt failed or still out: attempts that
    // hang space the next ones as failures would. nullopt: not now (the
    // caller fails with last_failure()).
    std::optional<Attempt> may_try(Clock::time_point now) noexcept;
    // The attempt let out connected: the back-off ends, whichever attempt
    // it was.
    void succeeded(const Attempt& attempt) noexcept;
    // The attempt failed with `failure` at `now`: the next try waits a step
    // from now at least. An attempt let out freely before the first failure
    // was noted adds no step of its own (a crowd that connected together
    // fails together); one let out before the last success changes nothing
    // (the server has since taken a connection).
    void failed(const Attempt& attempt, Clock::time_point now, DbFailure failure);
    // The attempt ended without a verdict on the server (cancelled, cut
    // short by its caller's own deadline, or its refusal sent the caller
    // back in line): it passes its place among those out, and the next goes
    // when the step booked as it went has passed. Not at once: a line of
    // callers at the end of their time would otherwise each start a connect
    // and give it up, one right after the other.
    void abandoned(const Attempt& attempt) noexcept;

    // The failure of the last failed attempt, while backing off.
    const std::optional<DbFailure>& last_failure() const noexcept { return last_failure_; }
    // Failed connects since the last success.
    std::uint32_t failures() const noexcept { return failures_; }
    // When the next attempt may go (past or now when it may, unless
    // most_out are out).
    Clock::time_point retry_at() const noexcept { return retry_at_; }

private:
    // `from` plus the step for the attempts failed and out, jittered.
    Clock::time_point step_from(Clock::time_point from) noexcept;

    const std::uint32_t most_out_;
    std::uint64_t successes_ = 0;
    std::uint32_t failures_ = 0;
    std::uint32_t out_ = 0;  // the back-off's attempts let out since the last success, not yet ended
    Clock::time_point retry_at_{};
    std::optional<DbFailure> last_failure_;
    std::minstd_rand rng_;
};

}  // namespace kelto::pg
