// The records of a rate-limit check (policy and answer) and the argument
// checks every limiter runs before reading any state. Pure: any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/duration.hpp"
#include "common/error.hpp"

namespace kelto {

enum class RateLimitAlgo : std::uint8_t { TokenBucket = 0, SlidingWindow = 1 };

// "token_bucket" / "sliding_window".
std::string_view rate_limit_algo_name(RateLimitAlgo algo) noexcept;
// Exact, case-sensitive match of the text form; nullopt for anything else.
std::optional<RateLimitAlgo> rate_limit_algo_from_name(std::string_view name) noexcept;

// The caller's policy for one check.
struct Limit {
    std::uint32_t max = 0;  // units per period; also the token-bucket capacity
    Duration per;           // the period
    RateLimitAlgo algo = RateLimitAlgo::TokenBucket;
    bool operator==(const Limit&) const = default;
};

// One check's answer, shaped after the IETF RateLimit header fields.
struct Decision {
    bool allowed = false;
    std::uint32_t limit = 0;      // always the limit's max
    std::uint32_t remaining = 0;  // units still available after this check
    Duration reset_after;         // until fully available (token bucket) / until the window ends (sliding window)
    std::optional<Duration> retry_after;  // set only on a denial
    bool operator==(const Decision&) const = default;
};

inline constexpr std::size_t kMaxBucketBytes = 128;
inline constexpr std::size_t kMaxRateLimitKeyBytes = 512;
// 100 years of 365 days.
inline constexpr double kMaxPeriodSecs = 3'153'600'000.0;

// Fails with Invalid (max 0, per 0, per under a second) or Limit (per above 100 years). Pure.
Status validate_limit(const Limit& limit);
// Bucket, then key, then validate_limit; the first failure is returned. Pure.
Status validate_check_arguments(std::string_view bucket, std::string_view key, const Limit& limit);

// The period both algorithms compute with, in seconds: never below 1.0. Pure.
double period_secs(const Limit& limit) noexcept;
// Float seconds to a Duration rounded to the nearest nanosecond and clamped to
// [0, cap]; NaN gives zero. Never overflows. Pure.
Duration duration_from_secs(double secs, Duration cap) noexcept;
// The period as a Duration, at least one second: the cap of every duration a step reports. Pure.
Duration period_cap(const Limit& limit) noexcept;

}  // namespace kelto
