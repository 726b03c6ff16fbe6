// Conversions of single configuration values, with the messages a user sees
// when a value is out of bounds. Pure functions: thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "common/duration.hpp"
#include "common/error.hpp"

namespace kelto {

// `value` seconds as the nearest nanosecond (ties to even), computed exactly
// from the double's bits. Fails with Error::Config "<key> must be a
// non-negative number of seconds, got <value>" for negative values, NaN,
// infinities and values of 2^64 seconds or more. Negative zero is zero.
Result<Duration> parse_seconds(std::string_view key, double value);

// true for "memory", false for "postgres", after trimming white space and
// lower-casing ASCII letters. Fails with Error::Config "<key> must be
// 'postgres' or 'memory', got <trimmed lower-cased value>".
Result<bool> parse_backend_choice(std::string_view key, std::string_view value);

// The shortest decimal that reads back as `value`, never with an exponent and
// without a fraction for whole numbers; "NaN", "inf", "-inf" otherwise.
std::string plain_decimal(double value);

// `text` without Unicode white space at either end (text must be UTF-8).
std::string_view trim_white_space(std::string_view text) noexcept;

// `text` with A-Z turned into a-z; every other byte unchanged.
std::string ascii_lower(std::string_view text);

}  // namespace kelto
