// The sliding-window algorithm as one pure step over the stored window pair.
#pragma once

#include <cstdint>
#include <optional>

#include "ratelimit/limits.hpp"

namespace kelto {

struct SlidingWindowState {
    double window_start = 0.0;  // seconds on the limiter's clock; always index × period as computed here
    std::uint64_t cur = 0;      // units granted in that window
    std::uint64_t prev = 0;     // units granted in the window before it
    bool operator==(const SlidingWindowState&) const = default;
};

struct SlidingWindowOutcome {
    SlidingWindowState state;  // the state to store, after a denial as well (records a rolled window)
    Decision decision;
};

// The index of the window holding `t`: the largest k whose start k × period,
// computed in double precision exactly as the step computes it, is not after
// t. A stored window start therefore maps back to its own index even when the
// period is not a whole number. Clamped far inside int64. Pure: any thread.
std::int64_t sliding_window_index(double t, double period) noexcept;

// One check at `now_secs` on the limiter's clock (negative or NaN counts as 0),
// with windows aligned to multiples of the period. A stored state from an
// older, or a later, window than the previous one counts nothing.
// Never fails; every reported duration lies in [0, period]. Pure: any thread.
SlidingWindowOutcome sliding_window_step(std::optional<SlidingWindowState> stored, const Limit& limit,
                                         double now_secs) noexcept;

}  // namespace kelto
