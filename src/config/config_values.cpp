/*
 * Value helpers for resolving the config. plain_decimal prints a double without an exponent for
 * use in error messages. parse_seconds converts a float number of seconds into an exact Duration.
 * parse_backend_choice reads 'postgres' or 'memory' after trimming and lowercasing.
 * trim_white_space decodes UTF-8 at each end itself, using lead_length and decode, and stops at
 * the first malformed or non-white sequence.
 */
#include "config/config_values.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>

namespace kelto {
namespace {

// The Unicode White_Space property, which is what users mean by "blank"
// (a no-break space pasted from a document included).
bool is_unicode_white_space(std::uint32_t cp) noexcept {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

// Decodes the UTF-8 sequence of `len` bytes at `p`; nullopt when malformed.
std::optional<std::uint32_t> decode(const unsigned char* p, std::size_t len) noexcept {
    // A single byte counts only if it is ASCII; a lone byte of 0x80 or more is malformed.
    if (len == 1) return p[0] < 0x80 ? std::optional<std::uint32_t>(p[0]) : std::nullopt;
    std::uint32_t cp;
    // The lead byte must agree with the length, and its payload bits seed the code point. For
    // example, C3 A9 gives 0x03, then (0x03 << 6) | 0x29 = 0xE9.
    if (len == 2 && (p[0] & 0xE0) == 0xC0) cp = p[0] & 0x1F;
    else if (len == 3 && (p[0] & 0xF0) == 0xE0) cp = p[0] & 0x0F;
    else if (len == 4 && (p[0] & 0xF8) == 0xF0) cp = p[0] & 0x07;
    else return std::nullopt;
    for (std::size_t i = 1; i < len; ++i) {
        if ((p[i] & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    return cp;
}

std::size_t lead_length(unsigned char c) noexcept {
    if (c < 0x80) return 1;
    if ((c & 0xE0) == 0xC0) return 2;
    if ((c & 0xF0) == 0xE0) return 3;
    if ((c & 0xF8) == 0xF0) return 4;
    // 0 for a continuation byte or a byte that cannot lead a sequence.
    return 0;
}

Error seconds_error(std::string_view key, double value) {
    std::string msg(key);
    msg += " must be a non-negative number of seconds, got ";
    msg += plain_decimal(value);
    return Error::config(std::move(msg));
}

}  // namespace

std::string plain_decimal(double value) {
    // NaN and the infinities are handled before to_chars, because they have no digits and no
    // exponent to place.
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    // The shortest round-trip digits, then placed without an exponent. Fixed
    // notation from to_chars would print large values with all their exact
    // digits (2^64 as 18446744073709551616) instead of 18446744073709552000.
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    std::string out;
    // The sign is moved to the output first, so the digit string and the point placement deal only
    // with unsigned text.
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    const auto e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.') digits += c;
    int exponent = 0;
    // The '+' is skipped because from_chars does not accept a leading plus sign.
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
    // digits d1 d2 ... dn stand for d1.d2...dn * 10^exponent.
    const int point = exponent + 1;  // digits before the decimal point
    const int n = static_cast<int>(digits.size());
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (point >= n) {
        out += digits;
        out.append(static_cast<std::size_t>(point - n), '0');
    } else {
        out += digits.substr(0, static_cast<std::size_t>(point));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(point));
    }
    return out;
}

Result<Duration> parse_seconds(std::string_view key, double value) {
    constexpr double kTwoTo64 = 18446744073709551616.0;
    // The upper bound keeps the whole seconds inside a uint64. The error message shows the value
    // through plain_decimal.
    if (std::isnan(value) || value < 0 || value >= kTwoTo64) return seconds_error(key, value);
    // -0.0 compares equal to 0, so it passed the negative check above and ends here.
    if (value == 0) return Duration::zero();  // also -0.0

    // value = mantissa * 2^exponent exactly; round mantissa * 1e9 / 2^-exponent
    // with integer arithmetic so 0.1 s or 2.5 s cannot pick up float noise.
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    // Takes the IEEE 754 binary64 fields: 11 exponent bits and 52 fraction bits.
    const int biased = static_cast<int>((bits >> 52) & 0x7FF);
    std::uint64_t mantissa = bits & ((std::uint64_t{1} << 52) - 1);
    int exponent;
    // Subnormals have no implicit leading bit and a fixed exponent. For normal values, 2.5 gives
    // mantissa 5·2^50 and exponent -51.
    if (biased == 0) {
        exponent = -1074;
    } else {
        mantissa |= std::uint64_t{1} << 52;
        exponent = biased - 1075;
    }
    // A non-negative exponent means a whole number, and the range check above keeps the shift
    // inside 64 bits.
    if (exponent >= 0) return Duration::seconds(mantissa << exponent);  // whole and below 2^64

    const int shift = -exponent;
    // mantissa * 1e9 < 2^83: past this shift the value is below half a nanosecond.
    if (shift >= 100) return Duration::zero();
    using u128 = unsigned __int128;
    const u128 one = 1;
    // Shifting a 64-bit value by 64 or more is undefined, and such a value is below one second
    // anyway.
    const std::uint64_t whole = shift >= 64 ? 0 : (mantissa >> shift);
    const u128 fraction = static_cast<u128>(mantissa) & ((one << shift) - 1);
    const u128 scaled = fraction * 1'000'000'000u;
    u128 nanos = scaled >> shift;
    const u128 rest = scaled & ((one << shift) - 1);
    // The exponent is negative here, so shift is at least 1 and shift - 1 is valid.
    const u128 half = one << (shift - 1);
    // Rounds half to even on the dropped bits. For 2.5: whole 2, fraction 2^50, scaled 2^50·1e9,
    // nanos 500000000, rest 0, so no rounding.
    if (rest > half || (rest == half && (nanos & 1) != 0)) ++nanos;
    return Duration::from_parts(whole, static_cast<std::uint64_t>(nanos));
}

Result<bool> parse_backend_choice(std::string_view key, std::string_view value) {
    std::string choice = ascii_lower(trim_white_space(value));
    if (choice == "memory") return true;
    if (choice == "postgres") return false;
    std::string msg(key);
    msg += " must be 'postgres' or 'memory', got ";
    msg += choice;
    return Error::config(std::move(msg));
}

std::string_view trim_white_space(std::string_view text) noexcept {
    // Reads through unsigned char so that comparisons against 0x80 and the masks see the values 0
    // to 255.
    auto bytes = [&](std::size_t i) { return reinterpret_cast<const unsigned char*>(text.data()) + i; };
    while (!text.empty()) {
        std::size_t len = lead_length(*bytes(0));
        // An invalid lead byte, or a sequence cut short by the end of the text, stops the
        // trimming.
        if (len == 0 || len > text.size()) break;
        auto cp = decode(bytes(0), len);
        if (!cp || !is_unicode_white_space(*cp)) break;
        text.remove_prefix(len);
    }
    while (!text.empty()) {
        std::size_t start = text.size() - 1;
        while (start > 0 && text.size() - start < 4 && (*bytes(start) & 0xC0) == 0x80) --start;
        std::size_t len = text.size() - start;
        // Stray continuation bytes whose count does not match the lead byte stop the trimming.
        if (lead_length(*bytes(start)) != len) break;
        auto cp = decode(bytes(start), len);
        if (!cp || !is_unicode_white_space(*cp)) break;
        text.remove_suffix(len);
    }
    return text;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace kelto
