// The library's hex encoding: lowercase, high nibble first. Pure; any thread.
#pragma once

#include <span>
#include <string>

namespace kelto {

// Writes two characters per byte at `out` (which has room for them).
void write_hex_lower(std::span<const unsigned char> bytes, char* out) noexcept;
// Each byte as two lowercase hex digits, high nibble first.
std::string hex_lower(std::span<const unsigned char> bytes);
// The value of one hex digit (either case), or -1.
int hex_digit_value(char c) noexcept;

}  // namespace kelto
