/*
 * Maps algorithm names to enum values and back, rejects bad check arguments before any limiter
 * reads state, and turns float seconds into Durations. validate_check_arguments checks the bucket,
 * then the key, then the limit, returning the first failure. The period helpers never go below one
 * second, and duration_from_secs clamps its result to a given cap.
 */
#include "ratelimit/limits.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace kelto {

std::string_view rate_limit_algo_name(RateLimitAlgo algo) noexcept {
    // Any value other than SlidingWindow gives the token-bucket name.
    return algo == RateLimitAlgo::SlidingWindow ? "sliding_window" : "token_bucket";
}

std::optional<RateLimitAlgo> rate_limit_algo_from_name(std::string_view name) noexcept {
    if (name == "token_bucket") return RateLimitAlgo::TokenBucket;
    if (name == "sliding_window") return RateLimitAlgo::SlidingWindow;
    return std::nullopt;
}

Status validate_limit(const Limit& limit) {
    if (limit.max == 0) return Error::invalid("Limit.max must be > 0");
    if (limit.per.is_zero()) return Error::invalid("Limit.per must be > 0");
    // A nonzero period under a second, such as 500 ms, passes the zero check above but has 0 whole
    // seconds, so it fails here.
    if (limit.per.secs() == 0)
        return Error::invalid("Limit.per must be at least 1 second (the limiter has seconds precision)");
    if (limit.per.as_secs_f64() > kMaxPeriodSecs) return Error::limit("Limit.per exceeds the maximum");
    return ok();
}

Status validate_check_arguments(std::string_view bucket, std::string_view key, const Limit& limit) {
    if (bucket.empty()) return Error::invalid("ratelimit bucket must not be empty");
    if (bucket.size() > kMaxBucketBytes)
        return Error::limit("bucket is " + std::to_string(bucket.size()) + " bytes; max is " +
                            std::to_string(kMaxBucketBytes));
    if (key.empty()) return Error::invalid("ratelimit key must not be empty");
    if (key.size() > kMaxRateLimitKeyBytes)
        return Error::limit("key is " + std::to_string(key.size()) + " bytes; max is " +
                            std::to_string(kMaxRateLimitKeyBytes));
    return validate_limit(limit);
}

double period_secs(const Limit& limit) noexcept { return std::max(limit.per.as_secs_f64(), 1.0); }

Duration period_cap(const Limit& limit) noexcept { return std::max(limit.per, Duration::seconds(1)); }

Duration duration_from_secs(double secs, Duration cap) noexcept {
    if (!(secs > 0.0)) return Duration::zero();  // negative, zero and NaN
    // Checked before any integer conversion: this also keeps huge and infinite values away from it.
    if (secs >= cap.as_secs_f64()) return cap;
    // For example, 2.7 seconds splits into 2 whole seconds and llround(0.7e9) = 700000000
    // nanoseconds.
    const double whole = std::floor(secs);
    const auto nanos = static_cast<std::uint64_t>(std::llround((secs - whole) * 1e9));
    // Rounding up to the nearest nanosecond can land at or just past the cap, so the result is
    // clamped again.
    return std::min(Duration::from_parts(static_cast<std::uint64_t>(whole), nanos), cap);
}

}  // namespace kelto
