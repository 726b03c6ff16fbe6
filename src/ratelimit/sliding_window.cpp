#include "ratelimit/sliding_window.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kelto {
namespace {

// Far from both int64 ends, so k - 1 and k + 1 never overflow.
constexpr double kIndexBound = 4.0e18;

}  // namespace

std::int64_t sliding_window_index(double t, double period) noexcept {
    if (std::isnan(t)) t = 0.0;
    const double q = std::clamp(std::floor(t / period), -kIndexBound, kIndexBound);
    auto k = static_cast<std::int64_t>(q);
    // floor(t / period) can land one window off when t sits within rounding of
    // a boundary, e.g. (k × 1.1) / 1.1 coming out just below k. Settle on the
    // window whose computed start is the last one not after t: then a stored
    // start recovers its own index exactly, and the current start is never
    // after now.
    if (static_cast<double>(k) * period > t) {
        --k;
    } else if (static_cast<double>(k + 1) * period <= t) {
        ++k;
    }
    return k;
}

SlidingWindowOutcome sliding_window_step(std::optional<SlidingWindowState> stored, const Limit& limit,
                                         double now_secs) noexcept {
    const double period = period_secs(limit);
    const double capacity = static_cast<double>(limit.max);
    const Duration cap = period_cap(limit);
    const double now = (now_secs > 0.0) ? now_secs : 0.0;  // also drops NaN

    const std::int64_t index = sliding_window_index(now, period);
    const double start = static_cast<double>(index) * period;

    std::uint64_t cur = 0;
    std::uint64_t prev = 0;
    if (stored && std::isfinite(stored->window_start)) {
        const std::int64_t stored_index = sliding_window_index(stored->window_start, period);
        if (stored_index == index) {
            cur = stored->cur;
            prev = stored->prev;
        } else if (stored_index == index - 1) {
            prev = stored->cur;
        }
    }

    const double elapsed = std::clamp(now - start, 0.0, period);
    const double left = period - elapsed;
    const double weight = std::clamp(left / period, 0.0, 1.0);
    const double estimate = static_cast<double>(prev) * weight + static_cast<double>(cur);

    SlidingWindowOutcome out;
    out.decision.limit = limit.max;
    out.decision.reset_after = duration_from_secs(left, cap);
    if (estimate < capacity) {
        if (cur != std::numeric_limits<std::uint64_t>::max()) ++cur;
        out.decision.allowed = true;
        // estimate < max <= u32 max here, so the floor fits.
        out.decision.remaining = static_cast<std::uint32_t>(std::floor(std::max(capacity - (estimate + 1.0), 0.0)));
    } else {
        out.decision.allowed = false;
        out.decision.remaining = 0;  // floor(max(max - estimate, 0)) with estimate >= max
        out.decision.retry_after = out.decision.reset_after;
    }
    out.state = SlidingWindowState{start, cur, prev};
    return out;
}

}  // namespace kelto
