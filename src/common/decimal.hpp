// Reading unsigned decimal digits without overflow. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kelto {

// ASCII digits only (no sign, no blanks), at most `max`; leading zeros allowed.
constexpr std::optional<std::uint64_t> parse_decimal_digits(std::string_view text, std::uint64_t max) noexcept {
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// The same, in its one canonical spelling: no leading zero ("0" itself is fine).
constexpr std::optional<std::uint64_t> parse_canonical_decimal(std::string_view text, std::uint64_t max) noexcept {
    if (text.size() > 1 && text[0] == '0') return std::nullopt;
    return parse_decimal_digits(text, max);
}

}  // namespace kelto
