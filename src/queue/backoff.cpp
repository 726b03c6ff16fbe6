#include "queue/backoff.hpp"

#include <algorithm>
#include <limits>

namespace kelto {
namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
// Keeps a misconfigured policy from parking a job for years.
constexpr std::uint64_t kClampMs = 43'200'000;  // 12 hours

constexpr std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) noexcept {
    if (a != 0 && b > kU64Max / a) return kU64Max;
    return a * b;
}

// 2^(n-1), saturating once it no longer fits.
constexpr std::uint64_t exponent_factor(std::uint32_t n) noexcept {
    if (n <= 1) return 1;
    if (n > 64) return kU64Max;
    return std::uint64_t{1} << (n - 1);
}

}  // namespace

double backoff_jitter_factor(std::uint64_t seed) noexcept {
    // One step of the 64-bit LCG with Knuth's MMIX constants; unsigned arithmetic wraps by definition.
    const std::uint64_t r = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    const double u = static_cast<double>(r >> 11) * 0x1.0p-53;
    return u * 0.5 + 0.75;
}

Duration backoff_delay(Backoff policy, std::uint32_t n, std::uint64_t seed) noexcept {
    const std::uint64_t base_ms = policy.base.as_millis_saturating();
    const std::uint64_t cap_ms = policy.cap.as_millis_saturating();
    std::uint64_t ms = std::min(cap_ms, saturating_mul(base_ms, exponent_factor(n)));
    if (ms == 0) return Duration::zero();
    ms = std::min(ms, kClampMs);
    // ms <= 12 h and f < 1.25, so the product is exact enough and far inside u64.
    const auto jittered = static_cast<std::uint64_t>(backoff_jitter_factor(seed) * static_cast<double>(ms));
    return Duration::millis(jittered);
}

std::uint64_t backoff_seed(std::span<const std::uint8_t, 16> job_id) noexcept {
    std::uint64_t seed = 0;
    for (int i = 7; i >= 0; --i) seed = (seed << 8) | job_id[static_cast<std::size_t>(i)];
    return seed;
}

}  // namespace kelto
