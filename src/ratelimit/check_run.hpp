// A run of checks of one pair decided one after another at one instant: what
// a statement answers for the checks that queued up behind each other. Each
// check gets the Decision it would have got alone, run in that order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "ratelimit/limits.hpp"
#include "ratelimit/sliding_window.hpp"

namespace kelto {

struct TokenBucketRun {
    double tokens = 0.0;  // the state to store after the last check
    std::vector<Decision> decisions;
};

// token_bucket_step for each of `checks` checks: the first refills over
// `elapsed_secs`, the others follow at the same instant (nothing flows in
// between). Pure: any thread.
TokenBucketRun token_bucket_run(std::optional<double> stored, const Limit& limit, double elapsed_secs,
                                std::size_t checks);

struct SlidingWindowRun {
    SlidingWindowState state;  // the state to store after the last check
    std::vector<Decision> decisions;
};

// sliding_window_step for each of `checks` checks at `now_secs`. Between two
// checks the counts pass through storage that holds at most `max_count`, as
// they would had each check read what the one before it wrote. Pure: any thread.
SlidingWindowRun sliding_window_run(std::optional<SlidingWindowState> stored, const Limit& limit, double now_secs,
                                    std::size_t checks, std::uint64_t max_count);

}  // namespace kelto
