// Presigned blob links: minting (HMAC-SHA256 over method, key, expiry and byte
// cap) and checking. Stateless; every function is safe to call from any thread.
// Links minted by one store verify under any store holding the same secret: the
// namespace is never part of a link or its signature.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "blob/blob_store.hpp"
#include "common/duration.hpp"
#include "common/error.hpp"

namespace kelto {

inline constexpr std::uint64_t kPresignMaxExpiresSecs = 604'800;  // 7 days

using WallClock = std::chrono::system_clock;

// "GET" or "PUT".
std::string_view presign_method_text(PresignMethod method) noexcept;

// Config error when the secret is absent, empty or only ASCII whitespace
// (space, tab, LF, FF, CR; not VT); nullopt otherwise.
std::optional<Error> check_signing_secret(const std::optional<std::string>& secret);

// Every byte that is not an ASCII letter or digit as "%XX" (uppercase hex).
std::string presign_encode_key(std::string_view key);

// "METHOD\nkey\nexpires\nmax_bytes", no trailing line feed; key raw, un-namespaced.
std::string presign_string_to_sign(PresignMethod method, std::string_view key, std::int64_t expires_epoch,
                                   std::uint64_t max_bytes);

// 64 lowercase hex characters of HMAC-SHA256(secret, string to sign). The secret
// is used byte for byte. Fails: Backend only if libcrypto itself fails.
Result<std::string> presign_signature(std::string_view secret, PresignMethod method, std::string_view key,
                                      std::int64_t expires_epoch, std::uint64_t max_bytes);

// Whether sig (hex, either case) is the signature of these values. Compares all
// 32 bytes in constant time. Malformed sigs are simply false. Never fails.
bool presign_signature_matches(std::string_view secret, PresignMethod method, std::string_view key,
                               std::int64_t expires_epoch, std::uint64_t max_bytes, std::string_view sig);

// Whole seconds since the epoch of `now + expires`, fraction dropped, clamped into
// [0, 2^63-1]. Never overflows, whatever the inputs.
std::int64_t presign_expiry_epoch(WallClock::time_point now, Duration expires) noexcept;
// Whole seconds since the epoch, 0 before it.
std::int64_t epoch_seconds(WallClock::time_point now) noexcept;

// The checks and minting shared by both presign operations, first failure wins:
// Config (secret), Invalid "presign expires must be positive", Limit (beyond 7 days),
// Invalid (PUT with max_bytes 0). The key is not checked here.
Result<std::string> build_presigned_url(const std::optional<std::string>& signing_secret, std::string_view base_url,
                                        PresignMethod method, std::string_view key, Duration expires,
                                        std::uint64_t max_bytes, WallClock::time_point now);
Result<std::string> build_presigned_url(const std::optional<std::string>& signing_secret, std::string_view base_url,
                                        PresignMethod method, std::string_view key, Duration expires,
                                        std::uint64_t max_bytes);

// Key check, then the 50 MiB byte cap, then build_presigned_url with PUT.
// Records no metrics itself: see PresignTrace for the fields a caller records.
Result<std::string> presign_upload_body(const BlobCommon& common, std::string_view key, Duration expires,
                                        std::uint64_t max_bytes, WallClock::time_point now);
Result<std::string> presign_upload_body(const BlobCommon& common, std::string_view key, Duration expires,
                                        std::uint64_t max_bytes);
// Key check, then build_presigned_url with GET and max_bytes 0.
Result<std::string> presign_download_body(const BlobCommon& common, std::string_view key, Duration expires,
                                          WallClock::time_point now);
Result<std::string> presign_download_body(const BlobCommon& common, std::string_view key, Duration expires);

// Secret check (Config), then the method (Invalid "presign method must be GET or
// PUT, got X", any ASCII case accepted), then expiry and signature. An expired or
// forged link is false, not an error. Checks neither key rules nor bounds.
Result<bool> verify_presign(const BlobCommon& common, std::string_view method, std::string_view key,
                            std::int64_t expires_epoch, std::uint64_t max_bytes, std::string_view sig,
                            WallClock::time_point now);
Result<bool> verify_presign(const BlobCommon& common, std::string_view method, std::string_view key,
                            std::int64_t expires_epoch, std::uint64_t max_bytes, std::string_view sig);

inline constexpr std::string_view kPresignKeyHashField = "blob.key_hash";
inline constexpr std::string_view kPresignExpiresSecsField = "blob.presign_expires_secs";
inline constexpr std::string_view kPresignMaxBytesField = "blob.presign_max_bytes";  // upload only

// What the span and metrics of one presign operation carry: span name, the
// operation label for record_op, and the span's input fields. Outcome and
// error.variant come from the Result (Error::label()).
struct PresignTrace {
    std::string_view span_name;  // "kelto.blob.presign_upload" / "kelto.blob.presign_download"
    std::string_view op;         // "presign_upload" / "presign_download"
    std::string key_hash;        // short_hash of the key as given
    std::uint64_t expires_secs = 0;            // whole seconds of expires
    std::optional<std::uint64_t> max_bytes;    // upload only
};
PresignTrace presign_upload_trace(std::string_view key, Duration expires, std::uint64_t max_bytes);
PresignTrace presign_download_trace(std::string_view key, Duration expires);

// The query parameters of a presigned link, decoded.
struct PresignQuery {
    std::string key;
    std::int64_t expires_epoch = 0;
    std::uint64_t max_bytes = 0;
    std::string sig;
    bool operator==(const PresignQuery&) const = default;
};
// Parses a link's query string ("key=...&expires=...&max_bytes=...&sig=...", no
// leading '?') for an endpoint that hands the values to verify_presign. Strict, so
// that one link cannot be read two ways: each of the four parameters exactly once
// (other parameters are ignored), '%' followed by two hex digits only ('+' is a
// plain '+'), numbers as canonical decimals (no sign, no leading zeros) within
// their type. Fails: Invalid naming the first fault. Never reads past the input.
Result<PresignQuery> parse_presign_query(std::string_view query);

}  // namespace kelto
