// The validation rules and scan rules that every key-value store obeys, shared
// so the memory and PostgreSQL stores check and word things identically.
// Pure functions; callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/duration.hpp"
#include "common/error.hpp"

namespace kelto::kv {

inline constexpr std::size_t kMaxKeyBytes = 512;          // stored key, namespace prefix included
inline constexpr std::size_t kMaxValueBytes = 1'048'576;
inline constexpr std::uint64_t kMaxTtlSecs = 3'153'600'000;  // 100 × 365 days
inline constexpr std::uint32_t kMaxScanLimit = 10'000;

// Length in bytes of namespaced_key(ns, key), without building it.
std::size_t stored_key_length(std::string_view ns, std::string_view key) noexcept;

// Limit "key is N bytes including the namespace prefix; max is 512" when the
// stored key is too long; nullopt otherwise.
std::optional<Error> check_key(std::string_view ns, std::string_view key);
// check_key for every key in order; the first failing key's error.
std::optional<Error> check_keys(std::string_view ns, const std::vector<std::string>& keys);
// Limit "value is N bytes; max is 1048576" when the value is too long.
std::optional<Error> check_value(std::string_view value);

// The whole number of seconds a time to live stands for: ceil(secs + nanos/1e9)
// in double precision, at least 1. Fails with Invalid "ttl must be positive"
// for zero, Limit "ttl exceeds the backend maximum" above 3,153,600,000.
Result<std::uint64_t> ttl_seconds(Duration ttl);

// 0 becomes 1, above 10,000 becomes 10,000.
std::uint32_t clamp_scan_limit(std::uint32_t limit) noexcept;

// A LIKE pattern (escape character "\") matching exactly the texts that begin
// with `stored_prefix`: "%", "_" and "\" are escaped, then "%" appended.
std::string like_prefix_pattern(std::string_view stored_prefix);

// The key handed back from a stored key: the namespace prefix "ns:" removed
// when present (and ns non-empty), otherwise the stored key whole.
std::string strip_key(std::string_view ns, std::string_view stored_key);

// The two failures of incr, worded once for both stores.
Error not_an_integer();    // Invalid "value is not an integer"
Error counter_overflow();  // Limit "counter overflow (exceeds i64)"

}  // namespace kelto::kv
