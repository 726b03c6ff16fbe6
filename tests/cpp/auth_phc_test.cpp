/*
 * Tests the PHC string layer on its own: an unpadded standard-alphabet Base64 codec that accepts
 * only canonical text, and a generic splitter that reads the identifier, an optional version,
 * ordered parameters, salt and output for any algorithm and encodes them back unchanged. It also
 * tests the Argon2 reader built on that splitter. The reader fills defaults for missing fields and
 * checks identifier, version, parameter names and ranges, but only after the generic syntax has
 * passed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auth/password.hpp"
#include "auth/phc.hpp"

namespace kelto::auth {
namespace {

ByteVec bytes(std::string_view s) { return ByteVec(s.begin(), s.end()); }

TEST(AuthPhcTest, Base64RoundTripsEveryLength) {
    for (std::size_t n = 0; n <= 40; ++n) {
        ByteVec in(n);
        // Contents depend on both position and length, wrapping modulo 256; n = 0 gives the empty
        // vector.
        for (std::size_t i = 0; i < n; ++i) in[i] = static_cast<unsigned char>(i * 37 + n * 11 + 255);
        std::string text = b64_encode(in);
        // Unpadded length is (4n + 2) / 3 rounded down: 1 byte gives 2 characters, 2 give 3, 3
        // give 4, 4 give 6.
        EXPECT_EQ(text.size(), (n * 4 + 2) / 3) << n;
        EXPECT_EQ(text.find('='), std::string::npos);
        auto back = b64_decode(text);
        ASSERT_TRUE(back) << text;
        EXPECT_EQ(*back, in);
    }
    EXPECT_EQ(b64_encode(bytes("somesalt")), "c29tZXNhbHQ");
    // The '+' and '/' show the standard alphabet, not the URL-safe one, whose '-' and '_' are
    // refused below.
    EXPECT_EQ(b64_encode(ByteVec{0xfb, 0xff}), "+/8");
}

TEST(AuthPhcTest, Base64RefusesWhatIsNotCanonicalUnpadded) {
    // Lengths of 1 modulo 4 cannot occur, and padding, spaces, URL-safe characters and non-ASCII
    // bytes are refused. "AB", "AAB" and "c29tZXNhbHR" leave nonzero bits in the unused tail of
    // their last character, which canonical encoding never does.
    for (const char* bad : {"A", "AAAAA", "c29tZXNhbHQ=", "c29t ZXNh", "-_8", "AB", "AAB", "c29tZXNhbHR", "\xc3\xa9"}) {
        EXPECT_FALSE(b64_decode(bad).has_value()) << bad;
    }
    // The empty string decodes to no bytes, and tails of 2 and 3 characters are valid lengths.
    EXPECT_TRUE(b64_decode("").has_value());
    EXPECT_TRUE(b64_decode("AA").has_value());
    EXPECT_TRUE(b64_decode("AAA").has_value());
}

TEST(AuthPhcTest, SplitsFieldsAndEncodesBack) {
    struct Case {
        std::string text;
        PhcString want;
    };
    // parse_phc knows no algorithm, so scrypt splits the same way. {} for salt or output means
    // absent, and "AAAA" decodes to three zero bytes. The exact round trip shows that parameter
    // order is kept.
    const std::vector<Case> cases = {
        {"$argon2id", {"argon2id", std::nullopt, {}, std::nullopt, std::nullopt}},
        {"$argon2id$v=19", {"argon2id", 19, {}, std::nullopt, std::nullopt}},
        {"$argon2id$m=65536,t=3,p=4", {"argon2id", std::nullopt, {{"m", "65536"}, {"t", "3"}, {"p", "4"}}, {}, {}}},
        {"$argon2i$v=16$m=8,t=1,p=1$c29tZXNhbHQ",
         {"argon2i", 16, {{"m", "8"}, {"t", "1"}, {"p", "1"}}, bytes("somesalt"), std::nullopt}},
        {"$argon2d$c29tZXNhbHQ$AAAA", {"argon2d", std::nullopt, {}, bytes("somesalt"), ByteVec{0, 0, 0}}},
        {"$scrypt$ln=15,r=8,p=1$c29tZXNhbHQ$AAAA",
         {"scrypt", std::nullopt, {{"ln", "15"}, {"r", "8"}, {"p", "1"}}, bytes("somesalt"), ByteVec{0, 0, 0}}},
    };
    for (const auto& c : cases) {
        auto got = parse_phc(c.text);
        ASSERT_TRUE(got) << c.text << ": " << got.error().message();
        EXPECT_EQ(*got, c.want) << c.text;
        EXPECT_EQ(encode_phc(*got), c.text);
    }
}

TEST(AuthPhcTest, SyntaxFaults) {
    struct Case {
        const char* text;
        const char* message;
    };
    // A version is recognised only straight after the identifier, so in the last case "v=19" after
    // the parameters is read as the salt and fails on its '='. An empty item between commas is
    // reported as lacking '='.
    const std::vector<Case> cases = {
        {"", "empty string"},
        {"argon2id$v=19", "does not start with '$'"},
        {"$", "empty field"},
        {"$argon2id$", "empty field"},
        {"$argon2id$$m=1", "empty field"},
        {"$Argon2id", "invalid character in algorithm identifier"},
        {"$argon2id_x", "invalid character in algorithm identifier"},
        {"$aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "algorithm identifier is too long"},
        {"$argon2id$v=", "invalid version field"},
        {"$argon2id$v=019", "invalid version field"},
        {"$argon2id$v=0x13", "invalid version field"},
        {"$argon2id$v=-19", "invalid version field"},
        {"$argon2id$v=99999999999", "invalid version field"},
        {"$argon2id$m=1,,t=2", "parameter without '='"},
        {"$argon2id$m=1,t", "parameter without '='"},
        {"$argon2id$=5", "invalid parameter name"},
        {"$argon2id$M=5", "invalid parameter name"},
        {"$argon2id$m=", "empty parameter value"},
        {"$argon2id$m=1$$", "empty field"},
        {"$argon2id$m=a b", "invalid character in parameter value"},
        {"$argon2id$v=19$m=1$not base64", "salt is not valid base64"},
        {"$argon2id$v=19$m=1$c29tZXNhbHQ=", "salt is not valid base64"},
        {"$argon2id$v=19$m=1$c29tZXNhbHQ$A", "hash output is not valid base64"},
        {"$argon2id$v=19$m=1$c29tZXNhbHQ$AAAA$AAAA", "unexpected field after the hash output"},
        {"$argon2id$m=1$v=19$c29tZXNhbHQ", "salt is not valid base64"},  // version after params is a salt
    };
    for (const auto& c : cases) {
        auto got = parse_phc(c.text);
        ASSERT_FALSE(got) << c.text;
        EXPECT_EQ(got.error().kind(), Error::Kind::Invalid);
        EXPECT_EQ(got.error().message(), c.message) << c.text;
    }
}

TEST(AuthPhcTest, Argon2Reading) {
    struct Case {
        const char* text;
        const char* fault;  // nullptr: reads as below
        Argon2Type type = Argon2Type::Id;
        std::uint32_t version = 19;
        // Defaults come from argon2_default_params, which the cases show as m=19456, t=2, p=1,
        // filled in per missing field.
        Argon2Params params = argon2_default_params;
    };
    // Ranges as read: t from 1, p from 1 to 16777215, m up to the 32-bit maximum (4294967296 fails
    // as a number) and at least 8 × p, so m=31 with p=4 needs 32. Leading zeros are refused. The
    // last case would also break m ≥ 8p, yet its Base64 fault is the one reported, since syntax is
    // checked first.
    const std::vector<Case> cases = {
        {"$argon2id$v=19$m=19456,t=2,p=1$c29tZXNhbHQ$AAAA", nullptr},
        {"$argon2id", nullptr},                                                // everything defaulted
        {"$argon2i$m=65536", nullptr, Argon2Type::I, 19, {65536, 2, 1}},      // missing version is 19
        {"$argon2d$v=16$p=4,t=3", nullptr, Argon2Type::D, 16, {19456, 3, 4}},  // order of params is free
        {"$argon2id$m=8,t=1,p=1", nullptr, Argon2Type::Id, 19, {8, 1, 1}},
        {"$argon2id$m=4294967295,t=4294967295,p=16777215", nullptr, Argon2Type::Id, 19,
         {4294967295u, 4294967295u, 16777215}},
        {"$argon2$v=19", "unsupported algorithm 'argon2'"},
        {"$scrypt$ln=15", "unsupported algorithm 'scrypt'"},
        {"$argon2id$v=17", "unsupported version 17"},
        {"$argon2id$v=0", "unsupported version 0"},
        {"$argon2id$x=1", "unrecognised parameter 'x'"},
        {"$argon2id$m=64,keyid=abc", "unrecognised parameter 'keyid'"},
        {"$argon2id$m=64,m=64", "parameter 'm' given twice"},
        {"$argon2id$t=abc", "parameter 't' is not a decimal number"},
        {"$argon2id$t=02", "parameter 't' is not a decimal number"},
        {"$argon2id$m=4294967296", "parameter 'm' is not a decimal number"},
        {"$argon2id$t=0", "t must be at least 1"},
        {"$argon2id$p=0", "p must be between 1 and 16777215"},
        {"$argon2id$m=4294967295,p=16777216", "p must be between 1 and 16777215"},
        {"$argon2id$m=31,p=4", "m must be at least 8 times p"},
        {"$argon2id$m=7,p=1", "m must be at least 8 times p"},
        {"$argon2id$v=19$m=1$c29tZXNhbHQ$A", "hash output is not valid base64"},  // syntax comes first
    };
    for (const auto& c : cases) {
        auto got = parse_argon2_hash(c.text);
        if (c.fault) {
            ASSERT_FALSE(got) << c.text;
            EXPECT_EQ(got.error().kind(), Error::Kind::Invalid);
            EXPECT_EQ(got.error().message(), c.fault) << c.text;
            continue;
        }
        ASSERT_TRUE(got) << c.text << ": " << got.error().message();
        EXPECT_EQ(got->type, c.type) << c.text;
        EXPECT_EQ(got->version, c.version) << c.text;
        EXPECT_EQ(got->params, c.params) << c.text;
    }
}

}  // namespace
}  // namespace kelto::auth
