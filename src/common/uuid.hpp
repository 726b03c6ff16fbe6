// UUIDs: the library's one maker of version-4 UUIDs (job ids, lease tokens,
// API key ids, file names) and their one text form.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace kelto {

// A 16-byte UUID in network byte order (the order PostgreSQL stores it).
using Uuid = std::array<std::uint8_t, 16>;

inline constexpr std::size_t kUuidTextChars = 36;

// A fresh version-4 UUID from the library's random source (common/random.hpp).
// Fails as fill_random. Thread-safe.
Result<Uuid> random_uuid_v4();
// The 36-character lowercase hyphenated text form (8-4-4-4-12). Never fails.
std::string uuid_text(const Uuid& id);
// The same characters, with no allocation.
std::array<char, kUuidTextChars> uuid_chars(const Uuid& id) noexcept;
// The 36-character text form, in either case; nullopt for anything else.
std::optional<Uuid> parse_uuid(std::string_view text) noexcept;

}  // namespace kelto
