/*
 * Runs a batch of checks through the single-check step functions, feeding each step's resulting
 * state into the next, so every check sees the state the previous one left behind.
 */
#include "ratelimit/check_run.hpp"

#include <algorithm>

#include "ratelimit/token_bucket.hpp"

namespace kelto {

TokenBucketRun token_bucket_run(std::optional<double> stored, const Limit& limit, double elapsed_secs,
                                std::size_t checks) {
    TokenBucketRun run;
    run.decisions.reserve(checks);
    for (std::size_t i = 0; i < checks; ++i) {
        // Only the first check refills over elapsed_secs. The later ones add no elapsed time,
        // because the whole run is decided at one instant.
        auto out = token_bucket_step(stored, limit, i == 0 ? elapsed_secs : 0.0);
        stored = out.tokens;
        run.tokens = out.tokens;
        run.decisions.push_back(out.decision);
    }
    return run;
}

SlidingWindowRun sliding_window_run(std::optional<SlidingWindowState> stored, const Limit& limit, double now_secs,
                                    std::size_t checks, std::uint64_t max_count) {
    SlidingWindowRun run;
    run.decisions.reserve(checks);
    for (std::size_t i = 0; i < checks; ++i) {
        auto out = sliding_window_step(stored, limit, now_secs);
        // Clamping before carrying the state forward mimics storage that holds at most max_count,
        // so the next check reads what would really have been stored.
        out.state.cur = std::min(out.state.cur, max_count);
        out.state.prev = std::min(out.state.prev, max_count);
        stored = out.state;
        run.state = out.state;
        run.decisions.push_back(out.decision);
    }
    return run;
}

}  // namespace kelto
