// Minting the secrets the authentication stores hand out, and the digest
// under which each is stored. Only the digest is ever kept; the secret goes
// to the caller once. All functions are thread-safe.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/random.hpp"
#include "common/uuid.hpp"

namespace kelto::auth {

// Two lowercase letters and "_": marks a text as one of our API keys.
inline constexpr std::string_view kApiKeyPrefix = "kl_";
inline constexpr std::size_t kTokenRandomBytes = 32;
inline constexpr std::size_t kTokenChars = 64;
inline constexpr std::size_t kApiKeySecretChars = 67;
inline constexpr std::size_t kUuidChars = kUuidTextChars;  // an API key id

// Every secret is drawn with fill_random (common/random.hpp), straight into
// its own buffer: nothing of it is kept ahead.

// 32 random bytes as 64 lowercase hex characters: session and one-time tokens.
// Fails as fill_random.
Result<std::string> mint_opaque_token();
// A version-4 UUID as 36 lowercase hyphenated characters: an API key's id.
// Fails as fill_random.
Result<std::string> mint_api_key_id();
// kApiKeyPrefix and 64 lowercase hex characters of 32 random bytes.
// Fails as fill_random.
Result<std::string> mint_api_key_secret();

// What is stored and looked up in place of a token or key: sha256_hex of the
// exact text, whatever it is (no format check). Never fails.
std::string stored_hash(std::string_view secret);

// What a trace may show of texts that are not secret but come from the
// caller, where a secret passed in the wrong argument would otherwise land
// in clear. An API key's id is shown when it has the UUID shape of an id and
// as its stored_hash otherwise (the key's secret then shows as its key_hash).
// A purpose is shown unless it holds a run of 64 lowercase hex characters,
// the body of every token and API-key secret; then as its stored_hash.
std::string traceable_key_id(std::string_view id);
std::string traceable_purpose(std::string_view purpose);

}  // namespace kelto::auth
