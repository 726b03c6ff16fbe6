// A non-negative span of time as seconds + nanoseconds, wide enough for any
// value configuration or callers can express (up to 2^64 - 1 seconds). Every
// conversion towards a clock saturates instead of overflowing.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <limits>

namespace kelto {

class Duration {
public:
    static constexpr std::uint32_t kNanosPerSecond = 1'000'000'000u;

    constexpr Duration() = default;
    // Nanoseconds beyond a second carry into the seconds, saturating at the maximum.
    static constexpr Duration from_parts(std::uint64_t secs, std::uint64_t nanos) noexcept {
        std::uint64_t carry = nanos / kNanosPerSecond;
        Duration d;
        if (secs > std::numeric_limits<std::uint64_t>::max() - carry) return max();
        d.secs_ = secs + carry;
        d.nanos_ = static_cast<std::uint32_t>(nanos % kNanosPerSecond);
        return d;
    }
    static constexpr Duration seconds(std::uint64_t s) noexcept { return from_parts(s, 0); }
    static constexpr Duration millis(std::uint64_t ms) noexcept {
        return from_parts(ms / 1000, (ms % 1000) * 1'000'000u);
    }
    static constexpr Duration nanos(std::uint64_t ns) noexcept { return from_parts(0, ns); }
    static constexpr Duration zero() noexcept { return Duration(); }
    static constexpr Duration max() noexcept {
        Duration d;
        d.secs_ = std::numeric_limits<std::uint64_t>::max();
        d.nanos_ = kNanosPerSecond - 1;
        return d;
    }
    // A std::chrono duration; negative values clamp to zero.
    template <class Rep, class Period>
    static constexpr Duration from_chrono(std::chrono::duration<Rep, Period> d) noexcept {
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
        return ns <= 0 ? zero() : nanos(static_cast<std::uint64_t>(ns));
    }

    constexpr std::uint64_t secs() const noexcept { return secs_; }
    constexpr std::uint32_t subsec_nanos() const noexcept { return nanos_; }
    constexpr bool is_zero() const noexcept { return secs_ == 0 && nanos_ == 0; }
    double as_secs_f64() const noexcept { return static_cast<double>(secs_) + nanos_ / 1e9; }

    // Saturates at the largest value std::chrono::nanoseconds can hold (~292 years).
    constexpr std::chrono::nanoseconds to_chrono() const noexcept {
        using Rep = std::chrono::nanoseconds::rep;
        constexpr auto kMax = std::numeric_limits<Rep>::max();
        if (secs_ > static_cast<std::uint64_t>(kMax / kNanosPerSecond)) return std::chrono::nanoseconds(kMax);
        Rep whole = static_cast<Rep>(secs_) * kNanosPerSecond;
        if (whole > kMax - nanos_) return std::chrono::nanoseconds(kMax);
        return std::chrono::nanoseconds(whole + nanos_);
    }
    // Whole milliseconds, saturating at the u64 maximum.
    constexpr std::uint64_t as_millis_saturating() const noexcept {
        constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
        if (secs_ > kMax / 1000) return kMax;
        std::uint64_t ms = secs_ * 1000;
        std::uint64_t extra = nanos_ / 1'000'000u;
        return ms > kMax - extra ? kMax : ms + extra;
    }

    constexpr Duration saturating_add(Duration o) const noexcept {
        std::uint64_t n = std::uint64_t{nanos_} + o.nanos_;
        if (secs_ > std::numeric_limits<std::uint64_t>::max() - o.secs_) return max();
        return from_parts(secs_ + o.secs_, n);
    }
    constexpr Duration saturating_sub(Duration o) const noexcept {
        if (*this <= o) return zero();
        Duration d;
        if (nanos_ >= o.nanos_) {
            d.secs_ = secs_ - o.secs_;
            d.nanos_ = nanos_ - o.nanos_;
        } else {
            d.secs_ = secs_ - o.secs_ - 1;
            d.nanos_ = nanos_ + kNanosPerSecond - o.nanos_;
        }
        return d;
    }

    constexpr auto operator<=>(const Duration&) const noexcept = default;

private:
    std::uint64_t secs_ = 0;
    std::uint32_t nanos_ = 0;
};

// `from + d`, clamped to the clock's largest point instead of wrapping.
template <class Clock, class Dur>
std::chrono::time_point<Clock, Dur> saturating_add(std::chrono::time_point<Clock, Dur> from, Duration d) noexcept {
    using TP = std::chrono::time_point<Clock, Dur>;
    auto step = std::chrono::duration_cast<Dur>(d.to_chrono());
    if (from.time_since_epoch().count() > 0 && step > TP::max() - from) return TP::max();
    return from + step;
}

}  // namespace kelto
