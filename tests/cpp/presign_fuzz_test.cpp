// Random-input loop over the link verifier: mutated query strings go through
// parse_presign_query and verify_presign, random raw parameters straight into
// verify_presign. Nothing may crash (run it under the sanitizer build too), and
// no altered link may verify for anything but exactly what was signed.
#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "blob/presign.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;

// A fixed seed, so every run draws the same sequence and a failing query string printed by an
// assertion can be reproduced.
constexpr std::uint64_t kSeed = 0x6b656c746f626c6fULL;
constexpr int kIterations = 300'000;
// Links minted at kNow with a one-hour expiry remain valid when verified at kNow, so unmutated
// links verify.
const WallClock::time_point kNow = WallClock::time_point(std::chrono::seconds(1'700'000'000) + 400ms);
const BlobCommon kCommon{"app", "/api/files", "fuzz-secret"};

struct Minted {
    std::string method;
    PresignQuery query;  // what was signed
    std::string text;    // the link's query string
};

std::vector<Minted> mint_links() {
    // The keys include query syntax inside a key, newlines like the signed string's separators,
    // and an embedded NUL, whose length 8 is given so the literal is not cut at it. They also
    // include 1024 bytes, the largest key allowed.
    std::vector<std::string> keys = {"a",
                                     "photos/cat pic \xc3\xa9.png",
                                     "k&key=x&sig=0%25+=?#",
                                     "line\nfeed\n123\n0",
                                     std::string("nul\0byte", 8),
                                     std::string(1024, 'z')};
    std::vector<Minted> out;
    for (const auto& key : keys) {
        for (bool upload : {false, true}) {
            auto link = upload ? presign_upload_body(kCommon, key, Duration::seconds(3600), 4096, kNow)
                               : presign_download_body(kCommon, key, Duration::seconds(3600), kNow);
            EXPECT_TRUE(link);
            // Everything after the first '?' is the query string; the base "/api/files" holds
            // none, so the find succeeds.
            std::string text = link->substr(link->find('?') + 1);
            auto q = parse_presign_query(text);
            EXPECT_TRUE(q);
            EXPECT_EQ(q->key, key);
            // Stores the parsed query next to the text, so the fuzz test can compare an accepted
            // link against exactly the key, expiry and cap that were signed.
            out.push_back({upload ? "PUT" : "GET", *q, text});
        }
    }
    return out;
}

class Mutator {
public:
    explicit Mutator(std::uint64_t seed) : rng_(seed) {}

    // below(0) returns 0 instead of dividing by zero, which lets callers pass the size of an empty
    // string.
    std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng_() % n); }
    bool coin() { return rng_() & 1; }

    char byte() {
        // Half of the bytes come from query syntax, hex digits and letters of the parameter names,
        // so mutations reach the parser's deeper paths more often than uniform random bytes would.
        static constexpr std::string_view kInteresting = "%&=+-_.0123456789abcdefABCDEFGkeysigxprmb\n ";
        return coin() ? kInteresting[below(kInteresting.size())] : static_cast<char>(rng_() & 0xff);
    }

    std::string token() {
        static const std::array<std::string, 16> kTokens = {
            "%", "%2", "%%", "&", "=", "&key=", "&sig=", "&expires=", "&max_bytes=", "%00", "%25", "%2F",
            "9223372036854775807", "9223372036854775808", "18446744073709551616", "0"};
        return kTokens[below(kTokens.size())];
    }

    // "a&&b" splits into "a", "", "b" and an empty string into one empty part. The result is
    // therefore never empty, and mutate's indexing with below(parts.size()) stays in range.
    std::vector<std::string> split(const std::string& q) {
        std::vector<std::string> parts;
        std::size_t pos = 0;
        while (true) {
            auto amp = q.find('&', pos);
            parts.push_back(q.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos));
            if (amp == std::string::npos) return parts;
            pos = amp + 1;
        }
    }

    static std::string join(const std::vector<std::string>& parts) {
        std::string out;
        // join is the inverse of split, so splitting and joining an unchanged list gives back the
        // same string.
        for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "&" : "") + parts[i];
        return out;
    }

    void mutate(std::string& q) {
        switch (below(8)) {
            case 0:  // overwrite one byte
                if (!q.empty()) q[below(q.size())] = byte();
                break;
            case 1:  // insert a byte
                q.insert(q.begin() + static_cast<std::ptrdiff_t>(below(q.size() + 1)), byte());
                break;
            case 2:  // insert a token
                q.insert(below(q.size() + 1), token());
                break;
            case 3: {  // delete a range
                std::size_t at = below(q.size() + 1);
                // erase clamps the count to the end of the string, and at == size() erases
                // nothing.
                q.erase(at, below(8) + 1);
                break;
            }
            case 4: {  // duplicate a parameter somewhere
                auto parts = split(q);
                auto copy = parts[below(parts.size())];
                // A duplicated key, expires, max_bytes or sig makes the parser report a repeat; a
                // duplicated empty or foreign segment does not.
                parts.insert(parts.begin() + static_cast<std::ptrdiff_t>(below(parts.size() + 1)), copy);
                q = join(parts);
                break;
            }
            case 5: {  // reorder two parameters (keeps a link valid)
                auto parts = split(q);
                // The two indices may be equal, leaving the string unchanged. A real swap still
                // parses, because parameters are accepted in any order.
                std::swap(parts[below(parts.size())], parts[below(parts.size())]);
                q = join(parts);
                break;
            }
            case 6:  // truncate
                q.resize(below(q.size() + 1));
                break;
            case 7: {  // replace a parameter's value with a random number
                auto parts = split(q);
                auto& p = parts[below(parts.size())];
                auto eq = p.find('=');
                // A part without '=' is left alone. The random value is cast to int64 and can be
                // negative, which the expires parser rejects.
                if (eq != std::string::npos) p = p.substr(0, eq + 1) + std::to_string(static_cast<std::int64_t>(rng_()));
                q = join(parts);
                break;
            }
        }
    }

    std::string random_text(std::size_t max) {
        std::string s(below(max + 1), '\0');
        for (auto& c : s) c = byte();
        return s;
    }

    std::string random_sig() {
        static constexpr std::string_view kHex = "0123456789abcdefABCDEF";
        // Half of the signatures have the 64 characters of a hex SHA-256 tag and the rest 0 to
        // 129. About one character in ten is an arbitrary byte instead of a hex digit.
        std::size_t len = coin() ? 64 : below(130);
        std::string s(len, '0');
        for (auto& c : s) c = below(10) == 0 ? byte() : kHex[below(kHex.size())];
        return s;
    }

    std::int64_t random_expiry() {
        switch (below(4)) {
            // Expiries near both int64 limits probe overflow in the expiry comparison; case 2
            // falls within an hour either side of kNowSecs.
            case 0: return std::numeric_limits<std::int64_t>::max() - static_cast<std::int64_t>(below(3));
            case 1: return std::numeric_limits<std::int64_t>::min() + static_cast<std::int64_t>(below(3));
            case 2: return 1'700'000'000 + static_cast<std::int64_t>(below(7200)) - 3600;
            default: return static_cast<std::int64_t>(rng_());
        }
    }

    std::uint64_t raw() { return rng_(); }

private:
    std::mt19937_64 rng_;
};

TEST(PresignFuzzTest, MutatedLinksNeverVerifyForAnythingElse) {
    const auto links = mint_links();
    Mutator m(kSeed);
    std::size_t parsed = 0, verified = 0, reported_errors = 0;

    for (int i = 0; i < kIterations; ++i) {
        const Minted& base = links[m.below(links.size())];
        std::string q = base.text;
        // Each iteration applies one to four mutations to a freshly chosen minted link.
        for (std::size_t n = m.below(4) + 1; n > 0; --n) m.mutate(q);

        auto r = parse_presign_query(q);
        if (!r) {
            // A rejected query must come back as an Invalid error, never another kind.
            ASSERT_EQ(r.error().kind(), Error::Kind::Invalid) << q;
            ++reported_errors;
            continue;
        }
        ++parsed;
        // Lowercase "put" checks that verification matches the method without regard to case. Each
        // parsed query is tried as both a download and an upload.
        for (std::string_view method : {"GET", "put"}) {
            auto ok = verify_presign(kCommon, method, r->key, r->expires_epoch, r->max_bytes, r->sig, kNow);
            // With the secret configured and a valid method, verify_presign must answer true or
            // false, never fail.
            ASSERT_TRUE(ok) << q;
            if (!*ok) continue;
            ++verified;
            // Accepted only for exactly what was signed: same method, key, expiry and cap.
            bool same_method = (method == "GET") == (base.method == "GET");
            ASSERT_TRUE(same_method && r->key == base.query.key && r->expires_epoch == base.query.expires_epoch &&
                        r->max_bytes == base.query.max_bytes)
                << "altered link verified: " << q;
        }
    }
    // The loop really exercised both sides: some mutations keep a link valid
    // (reordering), most break it.
    EXPECT_GT(parsed, 1000u);
    // Verifications come from links that survived mutation, mostly through reordering or a no-op
    // swap.
    EXPECT_GT(verified, 100u);
    EXPECT_GT(reported_errors, 1000u);
}

TEST(PresignFuzzTest, RandomRawParametersAreAnsweredNotCrashedOn) {
    Mutator m(kSeed + 1);
    const auto links = mint_links();
    for (int i = 0; i < kIterations; ++i) {
        std::string method;
        switch (m.below(4)) {
            case 0: method = "get"; break;
            case 1: method = "PUT"; break;
            // Half of the methods are random text of up to 6 bytes, which almost never spells GET
            // or PUT, so the method error path is exercised heavily.
            default: method = m.random_text(6);
        }
        std::string key = m.coin() ? links[m.below(links.size())].query.key : m.random_text(40);
        // max_bytes is either a small cap below 5000 or any 64-bit value.
        std::uint64_t max_bytes = m.coin() ? m.below(5000) : m.raw();
        auto r = verify_presign(kCommon, method, key, m.random_expiry(), max_bytes, m.random_sig(), kNow);
        if (!r) {
            ASSERT_EQ(r.error().kind(), Error::Kind::Invalid);
            // The only error allowed is the method error, since kCommon carries a secret;
            // rfind(..., 0) == 0 tests for the prefix.
            ASSERT_EQ(r.error().message().rfind("presign method must be GET or PUT, got ", 0), 0u);
        } else {
            ASSERT_FALSE(*r) << "random parameters verified";  // 2^-256 odds of a genuine collision
        }
    }
}

}  // namespace
}  // namespace kelto
