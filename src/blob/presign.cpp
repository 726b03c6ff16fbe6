/*
 * Makes and checks signed links for blob uploads and downloads: the method, key, expiry second and
 * byte cap are joined by line feeds and signed with HMAC-SHA-256 under the configured secret, and
 * the tag travels in the link's query as 64 lowercase hex digits. Building checks the secret,
 * expiry and cap before signing. A received link is split by parse_presign_query and judged by
 * verify_presign, which returns false for an expired link or a wrong signature and an error for
 * bad configuration or method. Each entry point without a time reads the wall clock and calls its
 * twin that takes one.
 */
#include "blob/presign.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <limits>

#include "blob/blob_rules.hpp"
#include "common/decimal.hpp"
#include "common/hex.hpp"
#include "common/keys.hpp"

namespace kelto {
namespace {

constexpr std::size_t kTagBytes = 32;
using Tag = std::array<unsigned char, kTagBytes>;

constexpr std::string_view kSecretMissing =
    "blob signing secret is not configured or is empty (set a non-empty blob.signing_secret in kelto.toml)";

std::optional<Tag> hmac_sha256(std::string_view secret, std::string_view message) {
    Tag tag{};
    unsigned int len = 0;
    // HMAC takes the key length as an int, so a longer secret yields nullopt rather than a
    // truncated length.
    if (secret.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return std::nullopt;
    // HMAC() hashes a key longer than the block first, as RFC 2104 requires.
    if (HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
             reinterpret_cast<const unsigned char*>(message.data()), message.size(), tag.data(), &len) == nullptr ||
        len != kTagBytes)
        return std::nullopt;
    return tag;
}

bool is_presign_whitespace(char c) noexcept {
    // The five ASCII whitespace characters; a secret made only of these counts as missing.
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// Percent-decodes one query component. nullopt on a '%' not followed by two hex digits.
std::optional<std::string> percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // Fewer than two characters after the '%' fail, e.g. "ab%4"; a '+' is kept as it is, not
        // turned into a space.
        if (text.size() - i < 3) return std::nullopt;
        int hi = hex_digit_value(text[i + 1]);
        int lo = hex_digit_value(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // Two hex digits make one byte, e.g. "%2F" becomes '/'.
        out.push_back(static_cast<char>((hi << 4) | lo));
        i += 2;
    }
    return out;
}


}  // namespace

std::string_view presign_method_text(PresignMethod method) noexcept {
    return method == PresignMethod::Put ? "PUT" : "GET";
}

std::optional<Error> check_signing_secret(const std::optional<std::string>& secret) {
    if (secret) {
        // Any character outside that set makes the secret usable; a missing, empty or
        // all-whitespace secret gets the Config error.
        for (char c : *secret)
            if (!is_presign_whitespace(c)) return std::nullopt;
    }
    return Error::config(std::string(kSecretMissing));
}

std::string presign_encode_key(std::string_view key) {
    // Only ASCII letters and digits pass through; every other byte, '-', '.', '/' and bytes above
    // 0x7F included, becomes %XX in uppercase hex, e.g. "a/b" becomes "a%2Fb". Reserving three
    // bytes per input byte covers the worst case.
    static constexpr char kUpper[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(key.size() * 3);
    for (char c : key) {
        auto b = static_cast<unsigned char>(c);
        if ((b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z')) {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(kUpper[b >> 4]);
            out.push_back(kUpper[b & 0x0f]);
        }
    }
    return out;
}

std::string presign_string_to_sign(PresignMethod method, std::string_view key, std::int64_t expires_epoch,
                                   std::uint64_t max_bytes) {
    // Expiry and cap are decimals and hold no line feed, so the last two lines
    // always split off unambiguously whatever the key holds.
    std::string out(presign_method_text(method));
    out.push_back('\n');
    out.append(key);
    out.push_back('\n');
    out += std::to_string(expires_epoch);
    out.push_back('\n');
    out += std::to_string(max_bytes);
    // E.g. PUT, key "a", expiry 100 and cap 5 give "PUT\na\n100\n5"; the raw key is signed, not
    // its encoded form.
    return out;
}

Result<std::string> presign_signature(std::string_view secret, PresignMethod method, std::string_view key,
                                      std::int64_t expires_epoch, std::uint64_t max_bytes) {
    auto tag = hmac_sha256(secret, presign_string_to_sign(method, key, expires_epoch, max_bytes));
    if (!tag) return Error::backend("link signature could not be computed");
    // The 32 tag bytes become 64 lowercase hex characters, the form sig takes in the link.
    return hex_lower(*tag);
}

bool presign_signature_matches(std::string_view secret, PresignMethod method, std::string_view key,
                               std::int64_t expires_epoch, std::uint64_t max_bytes, std::string_view sig) {
    // Any length but 64 is odd, or decodes to a length other than 32: false either way.
    // The length is public (it is in the link), so rejecting it early leaks nothing.
    if (sig.size() != 2 * kTagBytes) return false;
    Tag given{};
    // Decodes the pairs of hex digits; any character hex_digit_value rejects ends the check with
    // false.
    for (std::size_t i = 0; i < kTagBytes; ++i) {
        int hi = hex_digit_value(sig[2 * i]);
        int lo = hex_digit_value(sig[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        given[i] = static_cast<unsigned char>((hi << 4) | lo);
    }
    auto expected = hmac_sha256(secret, presign_string_to_sign(method, key, expires_epoch, max_bytes));
    if (!expected) return false;
    // CRYPTO_memcmp takes the same time wherever the tags differ, so the comparison does not show
    // how many leading bytes matched.
    return CRYPTO_memcmp(given.data(), expected->data(), kTagBytes) == 0;
}

std::int64_t presign_expiry_epoch(WallClock::time_point now, Duration expires) noexcept {
    constexpr __int128 kBillion = 1'000'000'000;
    constexpr __int128 kMax = std::numeric_limits<std::int64_t>::max();
    // 128-bit nanoseconds hold any clock value plus any Duration without overflow.
    __int128 now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    // E.g. now 10.5 s and expires 3 s give 13 500 000 000 ns, hence 13 s; a total before the epoch
    // gives 0, and one beyond the int64 range is clamped to its maximum.
    __int128 total_ns = now_ns + static_cast<__int128>(expires.secs()) * kBillion + expires.subsec_nanos();
    if (total_ns < 0) return 0;
    __int128 secs = total_ns / kBillion;
    return static_cast<std::int64_t>(secs > kMax ? kMax : secs);
}

std::int64_t epoch_seconds(WallClock::time_point now) noexcept {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    // duration_cast truncates toward zero, and a clock before the epoch reads as 0.
    return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

Result<std::string> build_presigned_url(const std::optional<std::string>& signing_secret, std::string_view base_url,
                                        PresignMethod method, std::string_view key, Duration expires,
                                        std::uint64_t max_bytes, WallClock::time_point now) {
    // The checks run in this order: secret, zero expiry, expiry over the maximum, then an upload
    // that admits no bytes; the first failure is returned.
    if (auto bad = check_signing_secret(signing_secret)) return *bad;
    if (expires.is_zero()) return Error::invalid("presign expires must be positive");
    if (expires > Duration::seconds(kPresignMaxExpiresSecs))
        return Error::limit("presign expires exceeds the 7-day maximum");
    if (method == PresignMethod::Put && max_bytes == 0)
        return Error::invalid("presign_upload max_bytes must be positive (0 admits only empty bodies)");

    // The cap is signed for both methods; downloads pass 0.
    std::int64_t expiry = presign_expiry_epoch(now, expires);
    auto sig = presign_signature(*signing_secret, method, key, expiry, max_bytes);
    if (!sig) return std::move(sig).error();

    // The key is percent-encoded in the link but signed raw, so a verifier must decode it first,
    // as parse_presign_query does.
    std::string url(base_url);
    url += "?key=";
    url += presign_encode_key(key);
    url += "&expires=";
    url += std::to_string(expiry);
    url += "&max_bytes=";
    url += std::to_string(max_bytes);
    url += "&sig=";
    url += *sig;
    return url;
}

Result<std::string> build_presigned_url(const std::optional<std::string>& signing_secret, std::string_view base_url,
                                        PresignMethod method, std::string_view key, Duration expires,
                                        std::uint64_t max_bytes) {
    return build_presigned_url(signing_secret, base_url, method, key, expires, max_bytes, WallClock::now());
}

Result<std::string> presign_upload_body(const BlobCommon& common, std::string_view key, Duration expires,
                                        std::uint64_t max_bytes, WallClock::time_point now) {
    if (auto bad = check_blob_key(key)) return *bad;
    // An upload may not admit more bytes than one object may hold; the key is checked before the
    // cap.
    if (max_bytes > kBlobMaxObjectBytes) return Error::limit("presign max_bytes exceeds the 50 MiB object cap");
    return build_presigned_url(common.signing_secret, common.base_url, PresignMethod::Put, key, expires, max_bytes,
                               now);
}

Result<std::string> presign_upload_body(const BlobCommon& common, std::string_view key, Duration expires,
                                        std::uint64_t max_bytes) {
    return presign_upload_body(common, key, expires, max_bytes, WallClock::now());
}

Result<std::string> presign_download_body(const BlobCommon& common, std::string_view key, Duration expires,
                                          WallClock::time_point now) {
    if (auto bad = check_blob_key(key)) return *bad;
    return build_presigned_url(common.signing_secret, common.base_url, PresignMethod::Get, key, expires, 0, now);
}

Result<std::string> presign_download_body(const BlobCommon& common, std::string_view key, Duration expires) {
    return presign_download_body(common, key, expires, WallClock::now());
}

Result<bool> verify_presign(const BlobCommon& common, std::string_view method, std::string_view key,
                            std::int64_t expires_epoch, std::uint64_t max_bytes, std::string_view sig,
                            WallClock::time_point now) {
    // The secret is checked before the method, so a misconfigured store reports Config whatever
    // method arrives.
    if (auto bad = check_signing_secret(common.signing_secret)) return *bad;

    std::string upper(method);
    // Only ASCII letters are upper-cased, so "get" and "Get" both parse as GET.
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    PresignMethod parsed;
    if (upper == "GET") {
        parsed = PresignMethod::Get;
    } else if (upper == "PUT") {
        parsed = PresignMethod::Put;
    } else {
        return Error::invalid("presign method must be GET or PUT, got " + upper);
    }

    // A link holds only strictly before its expiry second: expires_epoch equal to now's second
    // gives false, and no HMAC is computed then.
    if (!(expires_epoch > epoch_seconds(now))) return false;
    return presign_signature_matches(*common.signing_secret, parsed, key, expires_epoch, max_bytes, sig);
}

Result<bool> verify_presign(const BlobCommon& common, std::string_view method, std::string_view key,
                            std::int64_t expires_epoch, std::uint64_t max_bytes, std::string_view sig) {
    return verify_presign(common, method, key, expires_epoch, max_bytes, sig, WallClock::now());
}

PresignTrace presign_upload_trace(std::string_view key, Duration expires, std::uint64_t max_bytes) {
    // Only a short hash of the key goes into the trace; download traces carry no byte cap.
    return PresignTrace{"kelto.blob.presign_upload", "presign_upload", short_hash(key), expires.secs(), max_bytes};
}

PresignTrace presign_download_trace(std::string_view key, Duration expires) {
    return PresignTrace{"kelto.blob.presign_download", "presign_download", short_hash(key), expires.secs(),
                        std::nullopt};
}

Result<PresignQuery> parse_presign_query(std::string_view query) {
    enum Field { kKey, kExpires, kMaxBytes, kSig, kFieldCount };
    static constexpr std::array<std::string_view, kFieldCount> kNames = {"key", "expires", "max_bytes", "sig"};
    std::array<std::optional<std::string>, kFieldCount> values;

    std::size_t pos = 0;
    // The <= lets the text after the last '&' be read; pos becomes size+1 to end the loop, and an
    // empty query yields one empty part that is skipped.
    while (pos <= query.size()) {
        std::size_t amp = query.find('&', pos);
        std::string_view part = query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
        pos = amp == std::string_view::npos ? query.size() + 1 : amp + 1;
        // Empty parts, as in "a&&b" or after a trailing '&', are skipped.
        if (part.empty()) continue;

        std::size_t eq = part.find('=');
        // The name is percent-decoded before it is compared, so an escaped spelling of a field's
        // name still matches that field.
        auto name = percent_decode(part.substr(0, eq));
        if (!name) return Error::invalid("presign link has a malformed percent-escape in a parameter name");
        std::size_t field = kFieldCount;
        for (std::size_t f = 0; f < kFieldCount; ++f)
            if (*name == kNames[f]) field = f;
        if (field == kFieldCount) continue;  // not ours: the endpoint may carry its own parameters

        std::string pname(kNames[field]);
        // A known name without '=' is an error, while "key=" gives an empty value.
        if (eq == std::string_view::npos) return Error::invalid("presign link parameter " + pname + " has no value");
        // A second copy of a known field is rejected rather than letting one copy win.
        if (values[field]) return Error::invalid("presign link repeats the parameter " + pname);
        auto value = percent_decode(part.substr(eq + 1));
        if (!value) return Error::invalid("presign link parameter " + pname + " has a malformed percent-escape");
        values[field] = std::move(*value);
    }

    // All four fields must be present, in whatever order they came.
    for (std::size_t f = 0; f < kFieldCount; ++f)
        if (!values[f]) return Error::invalid("presign link lacks the parameter " + std::string(kNames[f]));

    // The bound keeps expires within int64 for the cast below; any text parse_canonical_decimal
    // rejects becomes an Invalid error.
    auto expires = parse_canonical_decimal(*values[kExpires], std::numeric_limits<std::int64_t>::max());
    if (!expires) return Error::invalid("presign link parameter expires is not a decimal epoch second");
    auto max_bytes = parse_canonical_decimal(*values[kMaxBytes], std::numeric_limits<std::uint64_t>::max());
    if (!max_bytes) return Error::invalid("presign link parameter max_bytes is not a decimal byte count");

    PresignQuery out;
    out.key = std::move(*values[kKey]);
    out.expires_epoch = static_cast<std::int64_t>(*expires);
    out.max_bytes = *max_bytes;
    out.sig = std::move(*values[kSig]);
    return out;
}

}  // namespace kelto
