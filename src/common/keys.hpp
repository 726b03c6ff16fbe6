// Namespaced names and the digests stored and traced in place of raw values.
// Pure functions; callable from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "common/hex.hpp"

namespace kelto {

// "ns:key", or the key unchanged when the namespace is empty. Validates nothing.
std::string namespaced_key(std::string_view ns, std::string_view key);
// The part after "ns:" when `stored` begins with it (and ns is non-empty); else `stored`.
std::string strip_namespace(std::string_view ns, std::string_view stored);

// Lowercase hex SHA-256 of the bytes: always 64 characters.
std::string sha256_hex(std::string_view bytes);
// First 16 characters of sha256_hex: what trace fields carry instead of keys and secrets.
std::string short_hash(std::string_view bytes);
// "kelto_" + first 32 hex characters of the topic's SHA-256: a valid unquoted identifier.
std::string listen_channel_name(std::string_view topic);

}  // namespace kelto
