/*
 * Mints session tokens, API key ids and API key secrets from fill_random, keeps the stored form of
 * any secret as its SHA-256 hex, and decides what a trace may show of caller texts that could hold
 * a misplaced secret. Each intermediate buffer holding secret material is wiped with
 * OPENSSL_cleanse once its contents have been copied into the returned string.
 */
#include "auth/secrets.hpp"

#include <openssl/crypto.h>

#include <array>

#include "common/hex.hpp"
#include "common/keys.hpp"
#include "common/uuid.hpp"

namespace kelto::auth {

Result<std::string> mint_opaque_token() {
    std::array<unsigned char, kTokenRandomBytes> raw{};
    if (auto st = fill_random(raw); !st) return std::move(st).error();
    std::string token = hex_lower(raw);
    // The hex text now holds the secret, so the raw bytes are wiped before they can linger on the
    // stack.
    OPENSSL_cleanse(raw.data(), raw.size());
    return token;
}

Result<std::string> mint_api_key_id() {
    auto id = random_uuid_v4();
    if (!id) return std::move(id).error();
    return uuid_text(*id);
}

Result<std::string> mint_api_key_secret() {
    auto token = mint_opaque_token();
    if (!token) return std::move(token).error();
    std::string secret;
    secret.reserve(kApiKeySecretChars);
    // kApiKeyPrefix's 3 characters plus the token's 64 fill exactly the 67 reserved, so the append
    // never reallocates.
    secret.append(kApiKeyPrefix).append(*token);
    OPENSSL_cleanse(token->data(), token->size());
    return secret;
}

std::string stored_hash(std::string_view secret) { return sha256_hex(secret); }

namespace {

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Counts consecutive lowercase hex characters, resetting on any other character; for example 63
// hex characters, a '-', then one more never reaches 64 and gives false.
bool holds_secret_body(std::string_view s) {
    std::size_t run = 0;
    for (char c : s) {
        run = is_lower_hex(c) ? run + 1 : 0;
        if (run >= kTokenChars) return true;
    }
    return false;
}

}  // namespace

std::string traceable_key_id(std::string_view id) {
    // Text that parses as a UUID is shown as given; anything else, a pasted secret included, is
    // shown only as its hash.
    return parse_uuid(id) ? std::string(id) : stored_hash(id);
}

std::string traceable_purpose(std::string_view purpose) {
    return holds_secret_body(purpose) ? stored_hash(purpose) : std::string(purpose);
}

}  // namespace kelto::auth
