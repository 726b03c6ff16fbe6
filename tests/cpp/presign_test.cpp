/*
 * Unit tests for presigned blob links: the string that is signed and its HMAC-SHA256 signature,
 * key escaping, the exact link text, and the order in which minting checks its arguments. They
 * also cover expiry arithmetic around fractions of a second, verification of genuine and altered
 * links, query parsing and trace fields. Links are minted with presign_upload_body or
 * presign_download_body at the fixed kNow and parsed back through query_of and
 * parse_presign_query. They are then checked with verify_presign, the same path a BlobStore's
 * presign slots take, as the NoObjectsStore test shows.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "blob/blob_rules.hpp"
#include "blob/presign.hpp"
#include "common/keys.hpp"
#include "support/block_on.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kNowSecs = 1'700'000'000;
// 1,700,000,000.25 s after the epoch: the fraction matters for expiry arithmetic.
const WallClock::time_point kNow = WallClock::time_point(std::chrono::seconds(kNowSecs) + 250ms);

// Namespace, base URL and signing secret; as the link tests show, only the secret affects a
// signature.
const BlobCommon kCommon{"app", "/api/files", "s3cr3t"};
constexpr std::string_view kSecretText =
    "blob signing secret is not configured or is empty (set a non-empty blob.signing_secret in kelto.toml)";

// Same namespace and base as kCommon, so only the secret differs, for tests of absent or blank
// secrets.
BlobCommon with_secret(std::optional<std::string> secret) { return BlobCommon{"app", "/api/files", std::move(secret)}; }

void expect_error(const Result<std::string>& r, Error::Kind kind, std::string_view message) {
    // Prints the minted link when a call expected to fail succeeds.
    ASSERT_FALSE(r) << *r;
    EXPECT_EQ(r.error().kind(), kind);
    EXPECT_EQ(r.error().message(), message);
}

// The query string of a link minted on base "/api/files".
std::string query_of(const std::string& link) { return link.substr(std::string("/api/files?").size()); }

TEST(PresignTest, SignatureKnownAnswers) {
    // Reference values computed with an independent HMAC-SHA256 implementation.
    EXPECT_EQ(presign_string_to_sign(PresignMethod::Get, "x/1", 1'700'003'600, 0), "GET\nx/1\n1700003600\n0");
    EXPECT_EQ(presign_string_to_sign(PresignMethod::Put, "a\nb", -5, 7), "PUT\na\nb\n-5\n7");
    struct Case { std::string secret; PresignMethod m; std::string key; std::int64_t exp; std::uint64_t max; std::string sig; };
    for (const auto& c : std::vector<Case>{
             {"s3cr3t", PresignMethod::Get, "x/1", 1'700'003'600, 0,
              "3eb2418be81e0b70e8dbeeb06585ef93029a6856d07b54417d90f0d4a4fc6649"},
             {"s3cr3t", PresignMethod::Put, "photos/cat pic \xc3\xa9.png", 1'700'000'001, 1'048'576,
              "c1eb02040edf27993c8c671a791ea1f2cc260c66b521518eb348e6db420ce413"},
             // Longer than the 64-byte block: hashed first.
             {std::string(100, 'k'), PresignMethod::Get, "x/1", 1'700'003'600, 0,
              "da9831facea3022b3ed759f42f6d0279a7074d7d804a4d5843d0b6fbe8651ebf"},
             // Whitespace around the secret is part of it.
             {" s3cr3t ", PresignMethod::Get, "x/1", 1'700'003'600, 0,
              "a6c7b1d1b2a3521e39c8e8b945899f865f4c6246e06687271cbab89516627ea6"}}) {
        // The first two cases reappear as the sig parameter in the LinkText test, which ties
        // minting to these known answers.
        EXPECT_EQ(*presign_signature(c.secret, c.m, c.key, c.exp, c.max), c.sig) << c.secret;
        EXPECT_TRUE(presign_signature_matches(c.secret, c.m, c.key, c.exp, c.max, c.sig));
    }
}

TEST(PresignTest, KeyEncoding) {
    struct Case { std::string in, out; };
    // Only ASCII letters and digits pass through. Every other byte, including the usually
    // unreserved "-._~", NUL and 0xFF, becomes an uppercase %XX escape.
    for (const auto& c : std::vector<Case>{{"aZ09", "aZ09"},
                                           {"/", "%2F"},
                                           {" ", "%20"},
                                           {"-._~", "%2D%2E%5F%7E"},
                                           {"%+&=?#", "%25%2B%26%3D%3F%23"},
                                           {"\xc3\xa9", "%C3%A9"},
                                           {std::string("\0\xff", 2), "%00%FF"}})
        EXPECT_EQ(presign_encode_key(c.in), c.out) << c.in;
}

TEST(PresignTest, LinkText) {
    auto link = presign_download_body(kCommon, "x/1", Duration::seconds(3600), kNow);
    ASSERT_TRUE(link);
    // The expiry is kNowSecs + 3600 = 1,700,003,600, with kNow's 0.25 s dropped. A download
    // carries max_bytes=0, which is why its signature equals the first known-answer case.
    EXPECT_EQ(*link,
              "/api/files?key=x%2F1&expires=1700003600&max_bytes=0&sig="
              "3eb2418be81e0b70e8dbeeb06585ef93029a6856d07b54417d90f0d4a4fc6649");

    // 1,700,000,000.25 s plus 1 s gives expires=1700000001. The '.' in ".png" is escaped as %2E,
    // following the encoding rule above.
    auto up = presign_upload_body(kCommon, "photos/cat pic \xc3\xa9.png", Duration::seconds(1), 1'048'576, kNow);
    ASSERT_TRUE(up);
    EXPECT_EQ(*up,
              "/api/files?key=photos%2Fcat%20pic%20%C3%A9%2Epng&expires=1700000001&max_bytes=1048576&sig="
              "c1eb02040edf27993c8c671a791ea1f2cc260c66b521518eb348e6db420ce413");

    // base_url is used verbatim, even when it already holds a query.
    BlobCommon odd{"", "https://h/x?v=1", "s3cr3t"};
    // rfind with position 0 is a prefix test; the base is followed by a second '?' instead of '&'.
    EXPECT_EQ(presign_download_body(odd, "k", Duration::seconds(10), kNow)->rfind("https://h/x?v=1?key=k&", 0), 0u);

    // Nothing random: the same second gives the same link; the namespace is not in it.
    BlobCommon other_ns{"prod", "/api/files", "s3cr3t"};
    // kNow + 500 ms is 1,700,000,000.75 s, still the same second, so the expiry and the whole link
    // match even though the namespace is "prod".
    EXPECT_EQ(*presign_download_body(other_ns, "x/1", Duration::seconds(3600), kNow + 500ms), *link);
}

TEST(PresignTest, UploadChecksRunInOrder) {
    const auto none = with_secret(std::nullopt);
    const auto d = Duration::seconds(60);
    const std::string k1025(1025, 'k');
    // The checks run in this order: empty key, key length, the 52,428,800-byte (50 MiB) cap,
    // secret, positive expiry, 7-day limit, positive max_bytes. Each call also breaks every later
    // check, so the error shows which check comes first; here the secret is absent and max_bytes
    // is 0, yet the empty key is reported.
    expect_error(presign_upload_body(none, "", d, 0, kNow), Error::Kind::Invalid, "blob key must not be empty");
    expect_error(presign_upload_body(none, k1025, d, 0, kNow), Error::Kind::Limit, "key is 1025 bytes; max is 1024");
    expect_error(presign_upload_body(none, "k", d, 52'428'801, kNow), Error::Kind::Limit,
                 "presign max_bytes exceeds the 50 MiB object cap");
    // A zero duration with no secret reports the secret, so the secret is checked before the
    // expiry.
    expect_error(presign_upload_body(none, "k", Duration::zero(), 0, kNow), Error::Kind::Config, kSecretText);
    expect_error(presign_upload_body(kCommon, "k", Duration::zero(), 0, kNow), Error::Kind::Invalid,
                 "presign expires must be positive");
    // Just over 604,800 seconds, 7 days, is refused; the fraction counts against the limit.
    expect_error(presign_upload_body(kCommon, "k", Duration::from_parts(604'800, 1), 0, kNow), Error::Kind::Limit,
                 "presign expires exceeds the 7-day maximum");
    // The largest Duration must be refused, not wrap around into an accepted expiry.
    expect_error(presign_upload_body(kCommon, "k", Duration::max(), 0, kNow), Error::Kind::Limit,
                 "presign expires exceeds the 7-day maximum");
    // A zero max_bytes is reported only once everything else has passed.
    expect_error(presign_upload_body(kCommon, "k", d, 0, kNow), Error::Kind::Invalid,
                 "presign_upload max_bytes must be positive (0 admits only empty bodies)");

    // A key of exactly 1024 bytes and a cap of exactly 50 MiB are accepted: both limits are
    // inclusive.
    EXPECT_TRUE(presign_upload_body(kCommon, std::string(1024, 'k'), d, 52'428'800, kNow));
    EXPECT_TRUE(presign_upload_body(kCommon, "k", Duration::seconds(604'800), 1, kNow));
    // One millisecond is accepted: the expiry must be positive, not a whole second.
    EXPECT_TRUE(presign_upload_body(kCommon, "k", Duration::millis(1), 1, kNow));
}

TEST(PresignTest, DownloadChecksRunInOrder) {
    const auto none = with_secret(std::nullopt);
    // Downloads run the same checks but have none for max_bytes; their links always carry
    // max_bytes=0.
    expect_error(presign_download_body(none, "", Duration::zero(), kNow), Error::Kind::Invalid,
                 "blob key must not be empty");
    expect_error(presign_download_body(none, std::string(2000, 'k'), Duration::zero(), kNow), Error::Kind::Limit,
                 "key is 2000 bytes; max is 1024");
    expect_error(presign_download_body(none, "k", Duration::zero(), kNow), Error::Kind::Config, kSecretText);
    expect_error(presign_download_body(kCommon, "k", Duration::zero(), kNow), Error::Kind::Invalid,
                 "presign expires must be positive");
    // 7 days plus half a second is refused, though its whole seconds equal exactly 7 days.
    expect_error(presign_download_body(kCommon, "k", Duration::from_parts(604'800, 500'000'000), kNow),
                 Error::Kind::Limit, "presign expires exceeds the 7-day maximum");
    auto ok = presign_download_body(kCommon, "k", Duration::seconds(604'800), kNow);
    ASSERT_TRUE(ok);
    // 1,700,000,000.25 + 604,800 s gives 1,700,604,800 once the fraction is dropped.
    EXPECT_NE(ok->find("&expires=1700604800&max_bytes=0&"), std::string::npos);
}

TEST(PresignTest, SecretCheck) {
    struct Case { std::optional<std::string> secret; bool ok; };
    // A secret is refused when absent, empty, or made only of space, tab, newline, form feed or
    // carriage return. Any other byte, even a vertical tab or NUL, makes it usable, and
    // surrounding whitespace is kept.
    for (const auto& c : std::vector<Case>{{std::nullopt, false},
                                           {"", false},
                                           {" \t\n\f\r", false},
                                           {"\v", true},  // a vertical tab is not whitespace here
                                           {" k ", true},
                                           {std::string("\0", 1), true}}) {
        auto bad = check_signing_secret(c.secret);
        EXPECT_EQ(!bad, c.ok) << (c.secret ? *c.secret : "<absent>");
        if (bad) {
            // Every refusal is the same Config error, with kSecretText as its message.
            EXPECT_EQ(*bad, Error::config(std::string(kSecretText)));
        }
    }
}

TEST(PresignTest, ExpiryArithmetic) {
    using TP = WallClock::time_point;
    // Builds a clock time point from signed nanoseconds, so the table can hold times before the
    // epoch.
    auto at = [](std::chrono::nanoseconds ns) { return TP(std::chrono::duration_cast<TP::duration>(ns)); };
    struct Case { TP now; Duration d; std::int64_t want; };
    for (const auto& c : std::vector<Case>{
             {at(100'700ms), Duration::millis(300), 101},
             {at(100'600ms), Duration::millis(300), 100},  // fraction dropped
             {at(-10s), Duration::seconds(5), 0},           // before the epoch
             {at(-500ms), Duration::millis(300), 0},
             {at(-500ms), Duration::millis(1500), 1},
             {TP::max(), Duration::max(), std::numeric_limits<std::int64_t>::max()},
             {TP::min(), Duration::seconds(1), 0},
             {TP::min(), Duration::max(), std::numeric_limits<std::int64_t>::max()}}) {
        EXPECT_EQ(presign_expiry_epoch(c.now, c.d), c.want);
    }
    // epoch_seconds clamps negative times to 0 instead of flooring -1.5 s to -2, and truncates
    // 1.999 s to 1.
    EXPECT_EQ(epoch_seconds(at(-1500ms)), 0);
    EXPECT_EQ(epoch_seconds(at(1999ms)), 1);
    EXPECT_EQ(epoch_seconds(TP::max()), std::numeric_limits<std::int64_t>::max() / 1'000'000'000);

    // A sub-second expiry lands in this second or the next; a link expiring in the
    // current whole second is already invalid.
    auto late = TP(std::chrono::seconds(kNowSecs) + 800ms);
    auto early = TP(std::chrono::seconds(kNowSecs) + 200ms);
    // From .8 s, 300 ms reaches .1 s of the next second, giving kNowSecs + 1; from .2 s it reaches
    // .5 s of the same second, giving kNowSecs.
    auto q_late = parse_presign_query(query_of(*presign_download_body(kCommon, "k", Duration::millis(300), late)));
    auto q_early = parse_presign_query(query_of(*presign_download_body(kCommon, "k", Duration::millis(300), early)));
    EXPECT_EQ(q_late->expires_epoch, kNowSecs + 1);
    EXPECT_EQ(q_early->expires_epoch, kNowSecs);
    EXPECT_TRUE(*verify_presign(kCommon, "GET", "k", q_late->expires_epoch, 0, q_late->sig, late));
    // The early link expires at kNowSecs while now is kNowSecs + 0.2 s: a link is valid only while
    // now is before its expiry second begins.
    EXPECT_FALSE(*verify_presign(kCommon, "GET", "k", q_early->expires_epoch, 0, q_early->sig, early));
}

TEST(PresignTest, VerifyAcceptsGenuineLinks) {
    const std::string key = "photos/cat pic \xc3\xa9.png";
    auto up = parse_presign_query(query_of(*presign_upload_body(kCommon, key, Duration::seconds(600), 99, kNow)));
    auto down = parse_presign_query(query_of(*presign_download_body(kCommon, key, Duration::seconds(600), kNow)));
    ASSERT_TRUE(up);
    ASSERT_TRUE(down);
    EXPECT_EQ(up->key, key);  // the link carries the key encoded; the query decodes it back
    std::string upper_sig = up->sig;
    // Upper-casing the hex signature must not stop it from verifying; the "Put" case below checks
    // this.
    for (char& c : upper_sig) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    // A different namespace and base URL with the same secret still verify, because neither is
    // part of the signed string.
    BlobCommon prod{"prod", "/elsewhere", "s3cr3t"};  // another namespace, same secret
    struct Case { const BlobCommon* common; std::string method; const PresignQuery* q; std::string sig; };
    for (const auto& c : std::vector<Case>{{&kCommon, "PUT", &*up, up->sig},
                                           {&kCommon, "put", &*up, up->sig},
                                           {&kCommon, "Put", &*up, upper_sig},
                                           {&prod, "PUT", &*up, up->sig},
                                           {&kCommon, "GET", &*down, down->sig},
                                           {&kCommon, "get", &*down, down->sig},
                                           {&prod, "gEt", &*down, down->sig}}) {
        auto r = verify_presign(*c.common, c.method, c.q->key, c.q->expires_epoch, c.q->max_bytes, c.sig, kNow);
        ASSERT_TRUE(r) << c.method;
        EXPECT_TRUE(*r) << c.method;
    }
    // Valid until the last nanosecond of the second before expiry.
    auto last = WallClock::time_point(std::chrono::seconds(down->expires_epoch)) - 1ns;
    EXPECT_TRUE(*verify_presign(kCommon, "GET", key, down->expires_epoch, 0, down->sig, last));
    EXPECT_FALSE(*verify_presign(kCommon, "GET", key, down->expires_epoch, 0, down->sig, last + 1ns));
}

TEST(PresignTest, VerifyRejectsEveryAlteration) {
    const std::string key = "Docs/report.pdf";
    const std::int64_t exp = kNowSecs + 600;
    // Signatures made directly with presign_signature bypass the minting checks. past_sig and
    // neg_sig are genuine signatures, so their cases fail on the expiry alone, not on a bad
    // signature.
    const std::string down = *presign_signature("s3cr3t", PresignMethod::Get, key, exp, 0);
    const std::string up = *presign_signature("s3cr3t", PresignMethod::Put, key, exp, 100);
    const std::string past_sig = *presign_signature("s3cr3t", PresignMethod::Get, key, kNowSecs, 0);
    const std::string neg_sig = *presign_signature("s3cr3t", PresignMethod::Get, key, -1, 0);
    std::string flipped = down;
    // The ternary guarantees that the character at index 10 really changes, whatever it was.
    flipped[10] = flipped[10] == 'a' ? 'b' : 'a';
    std::string last_flipped = down;
    last_flipped[63] = last_flipped[63] == '0' ? '1' : '0';

    struct Case { const char* name; BlobCommon common; std::string method, key; std::int64_t exp; std::uint64_t max; std::string sig; };
    for (const auto& c : std::vector<Case>{
             {"download with a cap", kCommon, "GET", key, exp, 1, down},
             {"download as upload", kCommon, "PUT", key, exp, 0, down},
             {"upload as download", kCommon, "GET", key, exp, 100, up},
             {"other cap", kCommon, "PUT", key, exp, 101, up},
             {"key case", kCommon, "GET", "docs/report.pdf", exp, 0, down},
             {"key still encoded", kCommon, "GET", "Docs%2Freport%2Epdf", exp, 0, down},
             {"other expiry", kCommon, "GET", key, exp + 1, 0, down},
             {"one character changed", kCommon, "GET", key, exp, 0, flipped},
             {"last character changed", kCommon, "GET", key, exp, 0, last_flipped},
             {"63 characters", kCommon, "GET", key, exp, 0, down.substr(0, 63)},
             {"65 characters", kCommon, "GET", key, exp, 0, down + "0"},
             {"66 characters", kCommon, "GET", key, exp, 0, down + "00"},
             {"62 characters", kCommon, "GET", key, exp, 0, down.substr(0, 62)},
             {"non-hex", kCommon, "GET", key, exp, 0, down.substr(0, 63) + "g"},
             {"sign", kCommon, "GET", key, exp, 0, "+" + down.substr(1)},
             {"empty", kCommon, "GET", key, exp, 0, ""},
             {"other secret", with_secret("s3cr3t "), "GET", key, exp, 0, down},
             {"expires now", kCommon, "GET", key, kNowSecs, 0, past_sig},
             {"negative expiry", kCommon, "GET", key, -1, 0, neg_sig},
             {"lowest expiry", kCommon, "GET", key, std::numeric_limits<std::int64_t>::min(), 0, down}}) {
        auto r = verify_presign(c.common, c.method, c.key, c.exp, c.max, c.sig, kNow);
        // Every alteration must yield a false answer, never an error.
        ASSERT_TRUE(r) << c.name;
        EXPECT_FALSE(*r) << c.name;
    }
}

TEST(PresignTest, VerifyErrors) {
    const auto none = with_secret(std::nullopt);
    struct Case { BlobCommon common; std::string method; Error want; };
    for (const auto& c : std::vector<Case>{
             {kCommon, "post", Error::invalid("presign method must be GET or PUT, got POST")},
             {kCommon, "", Error::invalid("presign method must be GET or PUT, got ")},
             {kCommon, " GET", Error::invalid("presign method must be GET or PUT, got  GET")},
             {kCommon, "g\xc3\xa9t", Error::invalid("presign method must be GET or PUT, got G\xc3\xa9T")},
             {none, "GET", Error::config(std::string(kSecretText))},
             {none, "post", Error::config(std::string(kSecretText))},  // secret first
             {with_secret(" \r\n"), "put", Error::config(std::string(kSecretText))}}) {
        // The signature is empty, yet the errors arise before any signature comparison.
        auto r = verify_presign(c.common, c.method, "k", kNowSecs + 60, 0, "", kNow);
        ASSERT_FALSE(r) << c.method;
        EXPECT_EQ(r.error(), c.want);
    }
}

TEST(PresignTest, ParseQuery) {
    const std::string sig(64, 'a');
    // Escapes in the key are decoded, and %2B becomes a literal '+'.
    auto parsed = parse_presign_query("key=a%2Fb%20c%2B&expires=1700000000&max_bytes=5&sig=" + sig);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, (PresignQuery{"a/b c+", 1'700'000'000, 5, sig}));

    // Tolerated: foreign parameters, empty segments, any order, lowercase escapes, '+' as itself.
    parsed = parse_presign_query("&x=1&sig=" + sig + "&&max_bytes=0&expires=9223372036854775807&key=a+b%2f&y");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, (PresignQuery{"a+b/", std::numeric_limits<std::int64_t>::max(), 0, sig}));
    // An empty key and an empty signature parse here; only minting and verification refuse them.
    // max_bytes may reach the uint64 maximum.
    parsed = parse_presign_query("key=&expires=0&max_bytes=18446744073709551615&sig=");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->max_bytes, std::numeric_limits<std::uint64_t>::max());

    const std::string tail = "&sig=" + sig;
    struct Case { std::string query; std::string message; };
    for (const auto& c : std::vector<Case>{
             {"", "presign link lacks the parameter key"},
             {"key=k&expires=1&max_bytes=0", "presign link lacks the parameter sig"},
             {"key=k&key=k&expires=1&max_bytes=0" + tail, "presign link repeats the parameter key"},
             {"key=k&k%65y=j&expires=1&max_bytes=0" + tail, "presign link repeats the parameter key"},
             {"key=k&expires=1&max_bytes=0" + tail + "&sig=" + sig, "presign link repeats the parameter sig"},
             {"key=k&expires=1&expires=2&max_bytes=0" + tail, "presign link repeats the parameter expires"},
             {"key&expires=1&max_bytes=0" + tail, "presign link parameter key has no value"},
             {"key=a%2&expires=1&max_bytes=0" + tail, "presign link parameter key has a malformed percent-escape"},
             {"key=a%&expires=1&max_bytes=0" + tail, "presign link parameter key has a malformed percent-escape"},
             {"key=a%G0&expires=1&max_bytes=0" + tail, "presign link parameter key has a malformed percent-escape"},
             {"k%6=1&key=k", "presign link has a malformed percent-escape in a parameter name"},
             {"key=k&expires=&max_bytes=0" + tail, "presign link parameter expires is not a decimal epoch second"},
             {"key=k&expires=01&max_bytes=0" + tail, "presign link parameter expires is not a decimal epoch second"},
             {"key=k&expires=-1&max_bytes=0" + tail, "presign link parameter expires is not a decimal epoch second"},
             {"key=k&expires=%2B1&max_bytes=0" + tail, "presign link parameter expires is not a decimal epoch second"},
             {"key=k&expires=1%20&max_bytes=0" + tail, "presign link parameter expires is not a decimal epoch second"},
             {"key=k&expires=9223372036854775808&max_bytes=0" + tail,
              "presign link parameter expires is not a decimal epoch second"},
             {"key=k&expires=99999999999999999999999&max_bytes=0" + tail,
              "presign link parameter expires is not a decimal epoch second"},
             {"key=k&expires=1&max_bytes=18446744073709551616" + tail,
              "presign link parameter max_bytes is not a decimal byte count"},
             {"key=k&expires=1&max_bytes=1e3" + tail, "presign link parameter max_bytes is not a decimal byte count"},
             {"key=k&expires=1&max_bytes=00" + tail, "presign link parameter max_bytes is not a decimal byte count"}}) {
        auto r = parse_presign_query(c.query);
        ASSERT_FALSE(r) << c.query;
        EXPECT_EQ(r.error(), Error::invalid(c.message)) << c.query;
    }
}

// A store with no objects: enough to show that every store's presign slots run the common code.

template <class T>
T run(asio::awaitable<T> op) {
    return test::block_on(std::move(op));
}

// Implements only the storage slots, each with a fixed empty answer. The presign slots it is
// called with come from BlobStore and read common().
class NoObjectsStore final : public BlobStore {
public:
    explicit NoObjectsStore(BlobCommon common) : common_(std::move(common)) {}
    const BlobCommon& common() const noexcept override { return common_; }
    std::string_view provider() const noexcept override { return "memory"; }
    bool durable() const noexcept override { return false; }
    std::string_view caveats() const noexcept override { return "none"; }
    asio::awaitable<Status> put(std::string, Bytes, PutOptions) override { co_return ok(); }
    asio::awaitable<Result<BlobBody>> get(std::string) override { co_return BlobBody{}; }
    asio::awaitable<Result<std::optional<BlobInfo>>> head(std::string) override {
        co_return std::optional<BlobInfo>{};
    }
    asio::awaitable<Result<bool>> del(std::string) override { co_return false; }
    asio::awaitable<Result<BlobListPage>> list(std::string, std::optional<std::string>, std::uint32_t) override {
        co_return BlobListPage{};
    }

private:
    BlobCommon common_;
};

TEST(PresignTest, StoresShareLinks) {
    NoObjectsStore app(BlobCommon{"app", "/api/files", "s3cr3t"});
    NoObjectsStore prod(BlobCommon{"prod", "/api/files", "s3cr3t"});
    NoObjectsStore rotated(BlobCommon{"app", "/api/files", "n3w"});
    EXPECT_EQ(app.primitive(), Primitive::Blob);

    auto link = run(app.presign_upload("x/1", Duration::seconds(60), 10));
    ASSERT_TRUE(link);
    auto q = parse_presign_query(query_of(*link));
    ASSERT_TRUE(q);
    // A link minted by app verifies on prod: same secret, and the namespace is not signed; the
    // method is given in lowercase.
    EXPECT_TRUE(*run(prod.verify_presign("put", q->key, q->expires_epoch, q->max_bytes, q->sig)));
    // After the secret changes, the old link no longer verifies.
    EXPECT_FALSE(*run(rotated.verify_presign("PUT", q->key, q->expires_epoch, q->max_bytes, q->sig)));

    // The store slot runs the same argument checks as presign_download_body.
    auto down = run(prod.presign_download("", Duration::seconds(60)));
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error(), Error::invalid("blob key must not be empty"));
    auto bad = run(app.verify_presign("DELETE", "x/1", 0, 0, ""));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "presign method must be GET or PUT, got DELETE");
}

TEST(PresignTest, TraceFields) {
    // expires_secs drops the fraction: 90 s plus 999,999,999 ns reports 90, and 300 ms reports 0.
    auto up = presign_upload_trace("x/1", Duration::from_parts(90, 999'999'999), 10);
    EXPECT_EQ(up.span_name, "kelto.blob.presign_upload");
    EXPECT_EQ(up.op, "presign_upload");
    EXPECT_EQ(up.key_hash, short_hash("x/1"));
    EXPECT_EQ(up.expires_secs, 90u);
    EXPECT_EQ(up.max_bytes, 10u);
    auto down = presign_download_trace("x/1", Duration::millis(300));
    EXPECT_EQ(down.span_name, "kelto.blob.presign_download");
    EXPECT_EQ(down.op, "presign_download");
    EXPECT_EQ(down.expires_secs, 0u);
    // A download trace carries no max_bytes at all, not zero.
    EXPECT_EQ(down.max_bytes, std::nullopt);
}

}  // namespace
}  // namespace kelto
