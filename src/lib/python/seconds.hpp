// Exact conversion of a float number of seconds into a Duration.
#pragma once

#include <string_view>

#include "common/duration.hpp"
#include "common/error.hpp"

namespace kelto::py {

// Rounds to the nearest nanosecond, ties to even, with integer arithmetic on
// the float's own bits (so no intermediate rounding). Values below 2^-31 s
// give zero; from 2^52 s on the value is whole seconds. Fails with
// Error::Invalid "<name> must be a non-negative number of seconds" for
// negative values, NaN, infinities and 2^64 s or more. Pure; thread-safe.
Result<Duration> seconds_to_duration(std::string_view name, double seconds);

}  // namespace kelto::py
