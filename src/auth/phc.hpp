// The PHC string format: "$id[$v=N][$k=v,...][$salt[$hash]]" with salt and
// hash in unpadded standard Base64. Syntax only; what the fields mean for
// Argon2 is decided in password.hpp. Pure functions, callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace kelto::auth {

using ByteVec = std::vector<unsigned char>;

// One PHC string split into its fields. Absent optional fields stay empty.
struct PhcString {
    std::string id;                                          // algorithm identifier
    std::optional<std::uint32_t> version;                    // the "v=" field
    std::vector<std::pair<std::string, std::string>> params; // in written order, unvalidated values
    std::optional<ByteVec> salt;
    std::optional<ByteVec> hash;  // never set without salt
    bool operator==(const PhcString&) const = default;
};

// Unpadded standard Base64 ("A-Za-z0-9+/", no "=").
// A PHC decimal: digits only, no sign, no leading zero, within 32 bits.
std::optional<std::uint32_t> parse_phc_decimal(std::string_view s);

std::string b64_encode(std::span<const unsigned char> bytes);
// Fails (nullopt) on characters outside the alphabet, padding, a length of
// 4n+1, or non-zero unused trailing bits (so each byte string has one text).
std::optional<ByteVec> b64_decode(std::string_view text);

// Fails with Invalid whose message describes the fault (no prefix added).
Result<PhcString> parse_phc(std::string_view text);
// The canonical text of `phc`: the inverse of parse_phc for what it accepts.
std::string encode_phc(const PhcString& phc);

}  // namespace kelto::auth
