// The three operation metrics every observed operation records.
#pragma once

#include <chrono>
#include <string_view>

namespace kelto::obs {

using MonoClock = std::chrono::steady_clock;
using Instant = MonoClock::time_point;

inline constexpr std::string_view kMetricsTarget = "keltolib::obs";
inline constexpr std::string_view kOpsTotal = "kelto_ops_total";                   // primitive, op, outcome
inline constexpr std::string_view kOpDurationSeconds = "kelto_op_duration_seconds";  // primitive, op
inline constexpr std::string_view kErrorsTotal = "kelto_errors_total";             // primitive, op, variant

// Seconds from `start` to `now` as a float; 0 when `start` lies after `now`.
double elapsed_seconds(Instant start, Instant now) noexcept;

// Adds 1 to kelto_ops_total{primitive, op, outcome}, records the seconds since
// `start` in kelto_op_duration_seconds{primitive, op} and, unless `outcome` is
// exactly "ok", adds 1 to kelto_errors_total{primitive, op, variant=outcome}.
// Costs one atomic load when no recorder is installed. Never fails; thread-safe.
void record_op(std::string_view primitive, std::string_view op, std::string_view outcome, Instant start) noexcept;

}  // namespace kelto::obs
