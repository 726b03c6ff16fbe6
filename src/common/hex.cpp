/*
 * Lowercase hex encoding of bytes, and the value of a single hex digit.
 */
#include "common/hex.hpp"

namespace kelto {

void write_hex_lower(std::span<const unsigned char> bytes, char* out) noexcept {
    static constexpr char kDigits[] = "0123456789abcdef";
    // For example, 0xA7 writes 'a' from the high nibble, then '7'.
    for (unsigned char b : bytes) {
        *out++ = kDigits[b >> 4];
        *out++ = kDigits[b & 0x0f];
    }
}

std::string hex_lower(std::span<const unsigned char> bytes) {
    // Exactly two characters per byte, which is the room write_hex_lower needs.
    std::string out(bytes.size() * 2, '\0');
    write_hex_lower(bytes, out.data());
    return out;
}

int hex_digit_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace kelto
