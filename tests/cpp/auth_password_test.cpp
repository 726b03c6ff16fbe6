/*
 * Checks password hashing and verification against the Argon2 reference library: hashes written
 * here must verify in the library too, and library-made hashes of other types, versions and costs
 * must verify here by what their own fields name, with missing fields taken from the baseline
 * m=19456,t=2,p=1 and version 19. Hashes past a cost or length ceiling fail as Invalid with the
 * ceiling named, and unparseable ones fail with a malformed-hash message. needs_rehash is checked
 * against both kinds and against weaker costs.
 */
#include <gtest/gtest.h>

#include <argon2.h>

#include <cstring>
#include <string>
#include <vector>

#include "auth/password.hpp"
#include "auth/phc.hpp"

namespace kelto::auth {
namespace {

const std::string kPassword = "correct horse battery staple";

// Reproducible bytes for salts and outputs: byte i is seed + 7i modulo 256, so pattern(16, 9)
// starts 9, 16, 23.
ByteVec pattern(std::size_t n, unsigned char seed) {
    ByteVec v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(seed + i * 7);
    return v;
}

// An encoded hash made by the Argon2 reference library itself, so our reader
// is checked against an encoder we did not write.
std::string reference_hash(argon2_type type, std::uint32_t version, std::uint32_t m, std::uint32_t t,
                           std::uint32_t p, const ByteVec& salt, std::size_t outlen,
                           const std::string& password = kPassword) {
    // The buffer is a few bytes larger than argon2_encodedlen reports; once argon2_hash has
    // written its NUL-terminated text, the resize cuts at the first NUL so the string compares by
    // content.
    std::size_t len = argon2_encodedlen(t, m, p, static_cast<std::uint32_t>(salt.size()),
                                        static_cast<std::uint32_t>(outlen), type) + 8;
    std::string enc(len, '\0');
    int rc = argon2_hash(t, m, p, password.data(), password.size(), salt.data(), salt.size(), nullptr, outlen,
                         enc.data(), len, type, static_cast<argon2_version>(version));
    // EXPECT rather than ASSERT, because gtest's fatal assertions cannot be used in a function
    // that returns a value.
    EXPECT_EQ(rc, ARGON2_OK) << argon2_error_message(rc);
    enc.resize(std::strlen(enc.c_str()));
    return enc;
}

// Removes the first occurrence of field, to build hashes that lack their version or costs; an
// absent field is reported as a test failure.
std::string erase_field(std::string s, const std::string& field) {
    auto pos = s.find(field);
    EXPECT_NE(pos, std::string::npos) << s;
    return s.erase(pos, field.size());
}

// Builds an argon2id string with any parameters and a patterned salt and output, not a real hash.
// It is for inputs the ceiling checks must refuse before any hashing, so the output never needs to
// match.
std::string handmade(const std::string& params, std::size_t salt_len, std::size_t out_len) {
    return "$argon2id$v=19$" + params + "$" + b64_encode(pattern(salt_len, 1)) + "$" + b64_encode(pattern(out_len, 2));
}

TEST(AuthPasswordTest, HashesWithTheBaselineAndVerifies) {
    auto a = hash_password_blocking(kPassword);
    auto b = hash_password_blocking(kPassword);
    ASSERT_TRUE(a) << a.error().display();
    ASSERT_TRUE(b) << b.error().display();
    // Length 97 is the 31-character prefix plus the unpadded Base64 salt, a '$' and the output,
    // for instance 22 + 1 + 43 characters for 16 and 32 bytes.
    EXPECT_EQ(a->size(), 97u);
    EXPECT_EQ(a->substr(0, 31), "$argon2id$v=19$m=19456,t=2,p=1$");
    EXPECT_EQ(b->substr(0, 31), a->substr(0, 31));
    EXPECT_NE(*a, *b);  // fresh salts
    auto parsed = parse_argon2_hash(*a);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->salt->size(), kSaltBytes);
    EXPECT_EQ(parsed->output->size(), kOutputBytes);

    EXPECT_EQ(verify_password_blocking(kPassword, *a).value(), true);
    EXPECT_EQ(verify_password_blocking(kPassword, *b).value(), true);
    // A trailing space or one capital letter must fail: the exact bytes are compared.
    EXPECT_EQ(verify_password_blocking(kPassword + " ", *a).value(), false);
    EXPECT_EQ(verify_password_blocking("Correct horse battery staple", *a).value(), false);
    // The reference library agrees about what we wrote.
    EXPECT_EQ(argon2id_verify(a->c_str(), kPassword.data(), kPassword.size()), ARGON2_OK);
    EXPECT_EQ(argon2id_verify(a->c_str(), "other", 5), ARGON2_VERIFY_MISMATCH);
    EXPECT_FALSE(needs_rehash(*a));
}

TEST(AuthPasswordTest, PasswordBytesAreTakenAsGiven) {
    // The length argument keeps the embedded NUL, where the const char* constructor would stop.
    // "pa" then failing shows the hash covers the bytes past the NUL.
    const std::string odd = std::string("pa\0ss ", 6) + "\xc3\xa9";  // NUL, trailing space, UTF-8
    auto h = hash_password_blocking(odd);
    ASSERT_TRUE(h);
    EXPECT_TRUE(verify_password_blocking(odd, *h).value());
    EXPECT_FALSE(verify_password_blocking("pa", *h).value());
    EXPECT_FALSE(verify_password_blocking(std::string("pa\0ss ", 6) + "e\xcc\x81", *h).value());  // no normalising
}

TEST(AuthPasswordTest, KnownAnswer) {
    // The reference implementation's published example: "password", salt "somesalt", t=2, m=64 MiB, p=4, 24 bytes.
    const std::string known = "$argon2i$v=19$m=65536,t=2,p=4$c29tZXNhbHQ$RdescudvJCsgt3ub+b+dWRWJTmaaJObG";
    EXPECT_TRUE(verify_password_blocking("password", known).value());
    // A one-letter change must not match, so the true result above is not just acceptance of
    // anything.
    EXPECT_FALSE(verify_password_blocking("passwore", known).value());
}

TEST(AuthPasswordTest, VerifiesWithWhatTheStoredHashNames) {
    const ByteVec salt = pattern(16, 9);
    struct Case {
        const char* name;
        std::string stored;
        bool want;
    };
    // id19 has non-baseline costs m=256,t=3,p=2, and i16 uses version 16 with a 16-byte output.
    // baseline sits exactly on the defaults, so erasing its parameters changes nothing.
    const std::string id19 = reference_hash(Argon2_id, ARGON2_VERSION_13, 256, 3, 2, salt, 32);
    const std::string i16 = reference_hash(Argon2_i, ARGON2_VERSION_10, 64, 1, 1, salt, 16);
    const std::string baseline = reference_hash(Argon2_id, ARGON2_VERSION_13, 19456, 2, 1, salt, 32);
    // substr(8) drops the 8-character "$argon2i", so the relabelled case keeps i16's fields under
    // another algorithm and must not match.
    const std::vector<Case> cases = {
        {"argon2id", id19, true},
        {"argon2i", reference_hash(Argon2_i, ARGON2_VERSION_13, 64, 2, 1, salt, 32), true},
        {"argon2d", reference_hash(Argon2_d, ARGON2_VERSION_13, 64, 2, 1, salt, 32), true},
        {"version 16", i16, true},
        // No version field means 19: the v16 output then does not match, the v19 one does.
        {"version 16 hash read as 19", erase_field(i16, "v=16$"), false},
        {"missing version means 19", erase_field(id19, "v=19$"), true},
        {"missing parameters take the baseline", erase_field(baseline, "m=19456,t=2,p=1$"), true},
        {"missing m and p only", erase_field(erase_field(baseline, "m=19456,"), ",p=1"), true},
        {"other costs than written", erase_field(id19, "t=3,"), false},  // t falls back to 2
        {"argon2i output under argon2id", "$argon2id" + i16.substr(8), false},
        {"16-byte output", reference_hash(Argon2_id, ARGON2_VERSION_13, 64, 1, 1, salt, 16), true},
        {"no salt, no output", "$argon2id$v=19$m=19456,t=2,p=1", false},
        {"salt without output", "$argon2id$v=19$m=19456,t=2,p=1$" + b64_encode(salt), false},
        {"only the identifier", "$argon2id", false},
    };
    // Every case must return a value: a hash that cannot match, even one missing its salt or
    // output, is a false result rather than an error.
    for (const auto& c : cases) {
        auto got = verify_password_blocking(kPassword, c.stored);
        ASSERT_TRUE(got) << c.name << ": " << got.error().display();
        EXPECT_EQ(*got, c.want) << c.name << ": " << c.stored;
    }
}

TEST(AuthPasswordTest, HashesAtTheCeilingsVerify) {
    // Each hash sits exactly on a ceiling. The first has 64 lanes with m=512, the least memory
    // that keeps m at least 8 times p. The next has 32 passes. The last two have the shortest salt
    // and output (8 and 4 bytes) and then the longest (64 each).
    for (const auto& stored : {reference_hash(Argon2_id, ARGON2_VERSION_13, 512, 1, 64, pattern(16, 3), 32),
                               reference_hash(Argon2_id, ARGON2_VERSION_13, 8, 32, 1, pattern(16, 3), 32),
                               reference_hash(Argon2_id, ARGON2_VERSION_13, 8, 1, 1, pattern(8, 3), 4),
                               reference_hash(Argon2_id, ARGON2_VERSION_13, 8, 1, 1, pattern(64, 3), 64)}) {
        auto got = verify_password_blocking(kPassword, stored);
        ASSERT_TRUE(got) << stored << ": " << got.error().display();
        EXPECT_TRUE(*got) << stored;
    }
}

// Beyond a ceiling the hash is refused before any memory is taken, even for
// the right password, with an error naming the ceiling; and it is due for a
// rehash, since this system will never verify it.
TEST(AuthPasswordTest, HashesBeyondACeilingAreRefusedByName) {
    struct Case {
        const char* name;
        std::string stored;
        const char* ceiling;
    };
    // Where several costs are over, t or p is named before m, as the huge-parallelism and
    // every-cost cases show. The m*t ceiling is 4194304 KiB, so m=1048576 fails with t=5 (5242880)
    // but not with t=4. replace(0, 9, ...) swaps "$argon2id" for "$argon2i" to show that the
    // ceilings apply across types.
    const std::vector<Case> cases = {
        {"33 passes", reference_hash(Argon2_id, ARGON2_VERSION_13, 19456, 33, 1, pattern(16, 3), 32),
         "t is 33; max is 32"},
        {"65 lanes", reference_hash(Argon2_id, ARGON2_VERSION_13, 19456, 2, 65, pattern(16, 3), 32),
         "p is 65; max is 64"},
        {"huge parallelism", handmade("m=4294967295,t=1,p=16777215", 16, 32), "p is 16777215; max is 64"},
        {"memory over 1 GiB", handmade("m=1048577,t=2,p=1", 16, 32), "m is 1048577 KiB; max is 1048576 KiB"},
        {"memory at 4 GiB", handmade("m=4294967295,t=2,p=1", 16, 32), "m is 4294967295 KiB; max is 1048576 KiB"},
        {"work over 4 GiB of passes", handmade("m=1048576,t=5,p=1", 16, 32),
         "m*t is 5242880 KiB; max is 4194304 KiB"},
        {"every cost at once", handmade("m=4294967295,t=4294967295,p=1", 16, 32), "t is 4294967295; max is 32"},
        {"7-byte salt", handmade("m=19456,t=2,p=1", 7, 32), "salt is 7 bytes; must be 8 to 64 bytes"},
        {"65-byte salt", reference_hash(Argon2_id, ARGON2_VERSION_13, 19456, 2, 1, pattern(65, 3), 32),
         "salt is 65 bytes; must be 8 to 64 bytes"},
        {"3-byte output", handmade("m=19456,t=2,p=1", 16, 3), "output is 3 bytes; must be 4 to 64 bytes"},
        {"65-byte output", reference_hash(Argon2_id, ARGON2_VERSION_13, 19456, 2, 1, pattern(16, 3), 65),
         "output is 65 bytes; must be 4 to 64 bytes"},
        {"an argon2i hash too", handmade("m=19456,t=40,p=1", 16, 32).replace(0, 9, "$argon2i"),
         "t is 40; max is 32"},
    };
    for (const auto& c : cases) {
        auto got = verify_password_blocking(kPassword, c.stored);
        ASSERT_FALSE(got) << c.name << ": verified as " << *got;
        EXPECT_EQ(got.error().kind(), Error::Kind::Invalid) << c.name;
        EXPECT_EQ(got.error().message(), std::string("password hash exceeds a verification ceiling: ") + c.ceiling)
            << c.name;
        EXPECT_TRUE(needs_rehash(c.stored)) << c.name << ": " << c.stored;
    }
}

TEST(AuthPasswordTest, MalformedHashesAreInvalid) {
    for (const char* stored : {"", "plaintext", "$argon2id$v=19$m=19456,t=2,p=1$bad salt$AAAA",
                               "$bcrypt$v=19$m=19456", "$argon2id$v=18$m=19456,t=2,p=1",
                               "$argon2id$v=19$m=19456,t=2,p=1,x=3$c29tZXNhbHQ$AAAA", "$argon2id$t=0",
                               "$argon2id$v=19$m=19456,t=2,p=1$c29tZXNhbHQ$AAAA$"}) {
        auto got = verify_password_blocking(kPassword, stored);
        ASSERT_FALSE(got) << stored;
        EXPECT_EQ(got.error().kind(), Error::Kind::Invalid) << stored;
        // rfind at position 0 tests that the message starts with the prefix.
        EXPECT_EQ(got.error().message().rfind("malformed password hash: ", 0), 0u) << got.error().message();
    }
    // The text after the prefix names the rejected version.
    EXPECT_EQ(verify_password_blocking(kPassword, "$argon2id$v=18").error().message(),
              "malformed password hash: unsupported version 18");
}

TEST(AuthPasswordTest, RehashRule) {
    auto fresh = hash_password_blocking("pw");
    ASSERT_TRUE(fresh);
    // s is a well-formed salt and output tail (16 and 32 bytes), so most cases differ only in
    // identifier, version and parameters.
    const std::string s = "$" + b64_encode(pattern(16, 5)) + "$" + b64_encode(pattern(32, 6));
    struct Case {
        std::string stored;
        bool want;
    };
    // Flagged: another type, any one cost below the baseline (m=19455 or t=1 alone is enough),
    // anything past a verification ceiling and anything that does not parse. Not flagged: higher
    // costs, other versions, a 16-byte output, and a bare "$argon2id", whose defaults equal the
    // baseline.
    const std::vector<Case> cases = {
        {*fresh, false},
        {"$argon2id$v=19$m=65536,t=3,p=4" + s, false},   // stronger than the baseline
        {"$argon2id$v=19$m=19456,t=2,p=1" + s, false},
        {"$argon2id$v=16$m=19456,t=2,p=1" + s, false},   // version is not compared
        {"$argon2id$v=17$m=19456,t=2,p=1" + s, false},   // not even an unknown one
        {"$argon2id$v=19$m=19456,t=2,p=1$" + b64_encode(pattern(16, 5)) + "$" + b64_encode(pattern(16, 6)), false},
        {"$argon2id$v=19$m=1048576,t=4,p=64" + s, false},  // at every verification ceiling
        {"$argon2id$v=19$m=1048577,t=2,p=1" + s, true},   // beyond one: verification refuses it
        {"$argon2id$v=19$m=19456,t=2,p=1$" + b64_encode(pattern(7, 5)), true},  // salt alone, too short
        {"$argon2id", false},                               // every parameter at the baseline
        {"$argon2id$v=19$m=4096,t=3,p=1" + s, true},
        {"$argon2id$v=19$m=19455,t=2,p=1" + s, true},
        {"$argon2id$v=19$m=65536,t=1,p=4" + s, true},
        {"$argon2id$v=19$t=1" + s, true},
        {"$argon2i$v=19$m=65536,t=3,p=4" + s, true},
        {"$argon2d$v=19$m=65536,t=3,p=4" + s, true},
        {"$argon2id$v=19$m=65536,t=3,p=0" + s, true},      // invalid parameter
        {"$argon2id$v=19$m=65536,t=3,p=4,x=1" + s, true},  // unrecognised parameter
        {"$argon2id$v=19$m=65536,t=3,t=4" + s, true},
        {"$argon2id$v=19$m=65536,t=3,p=4$not base64!", true},
        {"", true},
        {"not a phc string", true},
        {"$2b$12$abcdefghijklmnopqrstuu", true},
    };
    for (const auto& c : cases) EXPECT_EQ(needs_rehash(c.stored), c.want) << c.stored;
}

}  // namespace
}  // namespace kelto::auth
