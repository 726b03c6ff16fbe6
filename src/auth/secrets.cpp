#include "auth/secrets.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <array>
#include <climits>

#include "common/keys.hpp"

namespace kelto::auth {
namespace {

std::string openssl_reason() {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "unknown error";
    std::array<char, 256> buf{};
    ERR_error_string_n(code, buf.data(), buf.size());
    return std::string(buf.data());
}

}  // namespace

Status fill_random(std::span<unsigned char> out) {
    // RAND_bytes takes an int; every caller asks for a few dozen bytes.
    if (out.size() > static_cast<std::size_t>(INT_MAX))
        return Error::backend("random source failed: request too large");
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1)
        return Error::backend("random source failed: " + openssl_reason());
    return ok();
}

Result<std::string> mint_opaque_token() {
    std::array<unsigned char, kTokenRandomBytes> raw{};
    if (auto st = fill_random(raw); !st) return std::move(st).error();
    std::string token = hex_lower(raw);
    OPENSSL_cleanse(raw.data(), raw.size());
    return token;
}

Result<std::string> mint_api_key_id() {
    std::array<unsigned char, 16> raw{};
    if (auto st = fill_random(raw); !st) return std::move(st).error();
    raw[6] = static_cast<unsigned char>((raw[6] & 0x0f) | 0x40);  // version 4
    raw[8] = static_cast<unsigned char>((raw[8] & 0x3f) | 0x80);  // RFC 4122 variant
    std::string hex = hex_lower(raw);
    std::string out;
    out.reserve(kUuidChars);
    out.append(hex, 0, 8).push_back('-');
    out.append(hex, 8, 4).push_back('-');
    out.append(hex, 12, 4).push_back('-');
    out.append(hex, 16, 4).push_back('-');
    out.append(hex, 20, 12);
    return out;
}

Result<std::string> mint_api_key_secret() {
    auto token = mint_opaque_token();
    if (!token) return std::move(token).error();
    std::string secret;
    secret.reserve(kApiKeySecretChars);
    secret.append(kApiKeyPrefix).append(*token);
    OPENSSL_cleanse(token->data(), token->size());
    return secret;
}

std::string stored_hash(std::string_view secret) { return sha256_hex(secret); }

namespace {

bool is_hex(char c, bool upper_too) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (upper_too && c >= 'A' && c <= 'F');
}

bool uuid_shaped(std::string_view s) {
    if (s.size() != kUuidChars) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? s[i] != '-' : !is_hex(s[i], true)) return false;
    }
    return true;
}

bool holds_secret_body(std::string_view s) {
    std::size_t run = 0;
    for (char c : s) {
        run = is_hex(c, false) ? run + 1 : 0;
        if (run >= kTokenChars) return true;
    }
    return false;
}

}  // namespace

std::string traceable_key_id(std::string_view id) {
    return uuid_shaped(id) ? std::string(id) : stored_hash(id);
}

std::string traceable_purpose(std::string_view purpose) {
    return holds_secret_body(purpose) ? stored_hash(purpose) : std::string(purpose);
}

}  // namespace kelto::auth
