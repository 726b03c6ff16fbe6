/*
 * Implements the shared key and value size limits, ttl rounding, scan-limit clamping, LIKE prefix
 * escaping and the incr error wording declared in kv_rules.hpp. Both stores call these, so a
 * request is rejected or rounded identically whichever store serves it.
 */
#include "kv/kv_rules.hpp"

#include <cmath>

#include "common/keys.hpp"

namespace kelto::kv {

std::size_t stored_key_length(std::string_view ns, std::string_view key) noexcept {
    // The 1 is the separator byte between namespace and key: ns "app" with key "x" gives 3 + 1 + 1
    // = 5, the length of "app:x".
    return ns.empty() ? key.size() : ns.size() + 1 + key.size();
}

std::optional<Error> check_key(std::string_view ns, std::string_view key) {
    std::size_t len = stored_key_length(ns, key);
    // The bound is inclusive: a stored key of exactly 512 bytes passes, 513 fails.
    if (len <= kMaxKeyBytes) return std::nullopt;
    return Error::limit("key is " + std::to_string(len) + " bytes including the namespace prefix; max is " +
                        std::to_string(kMaxKeyBytes));
}

std::optional<Error> check_keys(std::string_view ns, const std::vector<std::string>& keys) {
    for (const auto& key : keys)
        if (auto bad = check_key(ns, key)) return bad;
    return std::nullopt;
}

std::optional<Error> check_value(std::string_view value) {
    if (value.size() <= kMaxValueBytes) return std::nullopt;
    return Error::limit("value is " + std::to_string(value.size()) + " bytes; max is " +
                        std::to_string(kMaxValueBytes));
}

Result<std::uint64_t> ttl_seconds(Duration ttl) {
    if (ttl.is_zero()) return Error::invalid("ttl must be positive");
    // Double precision on purpose: the PostgreSQL store hands the server this
    // very number, and both stores must round a ttl the same way.
    double secs = std::ceil(static_cast<double>(ttl.secs()) + static_cast<double>(ttl.subsec_nanos()) / 1e9);
    // Rounding is upward: 2.5 s gives 3, exactly 2 s stays 2, and any result below 1 is raised to
    // 1.
    if (secs < 1.0) secs = 1.0;
    // The limit is checked after rounding, so a ttl a fraction below the maximum that rounds up to
    // exactly kMaxTtlSecs still passes.
    if (secs > static_cast<double>(kMaxTtlSecs)) return Error::limit("ttl exceeds the backend maximum");
    return static_cast<std::uint64_t>(secs);
}

std::uint32_t clamp_scan_limit(std::uint32_t limit) noexcept {
    // A zero limit becomes 1 so that every page can hold at least one key.
    if (limit == 0) return 1;
    return limit > kMaxScanLimit ? kMaxScanLimit : limit;
}

std::string like_prefix_pattern(std::string_view stored_prefix) {
    std::string out;
    out.reserve(stored_prefix.size() + 1);
    for (char c : stored_prefix) {
        // In LIKE, "%" and "_" are wildcards and "\" is the escape, so prefix "a_b" becomes
        // "a\_b%", which no longer matches "axb".
        if (c == '%' || c == '_' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('%');
    return out;
}

std::string strip_key(std::string_view ns, std::string_view stored_key) { return strip_namespace(ns, stored_key); }

Error not_an_integer() { return Error::invalid("value is not an integer"); }
Error counter_overflow() { return Error::limit("counter overflow (exceeds i64)"); }

}  // namespace kelto::kv
