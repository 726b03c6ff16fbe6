#include "ratelimit/token_bucket.hpp"

#include <algorithm>
#include <cmath>

namespace kelto {
namespace {

std::uint32_t whole_units(double v) noexcept {
    // Callers pass values in [0, max], max being a u32; the clamp only guards the cast.
    if (!(v > 0.0)) return 0;
    return static_cast<std::uint32_t>(std::min(std::floor(v), 4294967295.0));
}

}  // namespace

TokenBucketOutcome token_bucket_step(std::optional<double> stored, const Limit& limit, double elapsed_secs) noexcept {
    const double period = period_secs(limit);
    const double capacity = static_cast<double>(limit.max);
    const Duration cap = period_cap(limit);
    const double rate = capacity / period;
    const double elapsed = (elapsed_secs > 0.0) ? elapsed_secs : 0.0;  // also drops NaN

    // Our own writes are always finite and in [0, max]; a row written by other means
    // must not wedge the pair forever (NaN never compares >= 1), so it restarts full.
    double start = capacity;
    if (stored && !std::isnan(*stored)) start = std::max(*stored, 0.0);
    // An elapsed time far beyond the period can make the product infinite; min() settles it at capacity.
    const double tokens = std::min(start + elapsed * rate, capacity);

    TokenBucketOutcome out;
    out.decision.limit = limit.max;
    if (tokens >= 1.0) {
        const double left = tokens - 1.0;
        out.tokens = left;
        out.decision.allowed = true;
        out.decision.remaining = whole_units(left);
        out.decision.reset_after = duration_from_secs((capacity - left) / rate, cap);
    } else {
        out.tokens = tokens;
        out.decision.allowed = false;
        out.decision.remaining = whole_units(tokens);
        out.decision.reset_after = duration_from_secs((capacity - tokens) / rate, cap);
        out.decision.retry_after = duration_from_secs((1.0 - tokens) / rate, cap);
    }
    return out;
}

}  // namespace kelto
