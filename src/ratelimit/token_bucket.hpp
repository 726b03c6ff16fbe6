// The token-bucket algorithm as one pure step over the stored token count.
#pragma once

#include <optional>

#include "ratelimit/limits.hpp"

namespace kelto {

struct TokenBucketOutcome {
    double tokens = 0.0;  // the state to store, after a denial as well
    Decision decision;
};

// One check against `stored` tokens (nullopt: never used, so full) after
// `elapsed_secs` since the state was last written; negative or NaN elapsed
// counts as none. A denial consumes nothing but still stores the refill.
// Never fails; every reported duration lies in [0, period]. Pure: any thread.
TokenBucketOutcome token_bucket_step(std::optional<double> stored, const Limit& limit, double elapsed_secs) noexcept;

}  // namespace kelto
