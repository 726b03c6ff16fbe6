/*
 * Tests the secret minting and hashing helpers. Opaque tokens, API key ids and secrets must have
 * fixed lengths and lowercase hex bodies, and they must differ across calls. stored_hash must be
 * the SHA-256 hex of the exact text. The traceable_* functions must pass through only texts shaped
 * like an id or a purpose and replace anything else with its stored hash.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "auth/secrets.hpp"
#include "common/keys.hpp"

namespace kelto::auth {
namespace {

// True when every character is a lowercase hex digit; an empty string also yields true, so callers
// check the length separately.
bool all_lower_hex(std::string_view s) {
    return s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

TEST(AuthSecretsTest, OpaqueTokens) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        auto t = mint_opaque_token();
        ASSERT_TRUE(t);
        EXPECT_EQ(t->size(), kTokenChars);
        EXPECT_TRUE(all_lower_hex(*t)) << *t;
        EXPECT_TRUE(seen.insert(*t).second);
    }
}

TEST(AuthSecretsTest, ApiKeyIdsAreVersion4Uuids) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        auto id = mint_api_key_id();
        ASSERT_TRUE(id);
        ASSERT_EQ(id->size(), kUuidChars);
        // Canonical 8-4-4-4-12 layout: dashes at 8, 13, 18 and 23, then 32 hex digits once they
        // are removed.
        for (std::size_t pos : {8u, 13u, 18u, 23u}) EXPECT_EQ((*id)[pos], '-') << *id;
        std::string hex = *id;
        std::erase(hex, '-');
        EXPECT_EQ(hex.size(), 32u);
        EXPECT_TRUE(all_lower_hex(hex)) << *id;
        EXPECT_EQ((*id)[14], '4') << *id;                                   // version
        EXPECT_NE(std::string("89ab").find((*id)[19]), std::string::npos);  // variant 10xx
        EXPECT_TRUE(seen.insert(*id).second);
    }
}

TEST(AuthSecretsTest, ApiKeySecrets) {
    // Pins the prefix as two lowercase letters and an underscore; the secret is that prefix
    // followed by lowercase hex, kApiKeySecretChars long in total.
    ASSERT_EQ(kApiKeyPrefix.size(), 3u);
    EXPECT_TRUE(kApiKeyPrefix[0] >= 'a' && kApiKeyPrefix[0] <= 'z');
    EXPECT_TRUE(kApiKeyPrefix[1] >= 'a' && kApiKeyPrefix[1] <= 'z');
    EXPECT_EQ(kApiKeyPrefix[2], '_');
    auto a = mint_api_key_secret();
    auto b = mint_api_key_secret();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), kApiKeySecretChars);
    EXPECT_EQ(a->substr(0, 3), kApiKeyPrefix);
    EXPECT_TRUE(all_lower_hex(a->substr(3)));
    EXPECT_NE(*a, *b);
}

TEST(AuthSecretsTest, StoredHashIsSha256OfTheExactText) {
    auto secret = mint_api_key_secret();
    ASSERT_TRUE(secret);
    // The prefix is part of what is hashed: the bare hex part must not match.
    EXPECT_EQ(stored_hash(*secret), sha256_hex(*secret));
    EXPECT_NE(stored_hash(*secret), stored_hash(secret->substr(3)));
    // One fixed digest pins the hash to a known value, not only to agreement with sha256_hex.
    EXPECT_EQ(stored_hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // No format check first: anything presented hashes, and case matters.
    EXPECT_EQ(stored_hash("").size(), 64u);
    auto token = mint_opaque_token();
    ASSERT_TRUE(token);
    std::string upper = *token;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Skipped when the token has no letters, since uppercasing then leaves it unchanged.
    if (upper != *token) {
        EXPECT_NE(stored_hash(upper), stored_hash(*token));
    }
    EXPECT_TRUE(all_lower_hex(stored_hash(*token)));
}

// A secret passed where an id or a purpose belongs must not reach a trace.
TEST(AuthSecretsTest, TraceableTextsHideWhatCouldBeASecret) {
    auto id = mint_api_key_id();
    auto secret = mint_api_key_secret();
    auto token = mint_opaque_token();
    ASSERT_TRUE(id && secret && token);
    std::string upper_id = *id;
    for (auto& c : upper_id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        std::string text;
        bool shown;
    };
    // Only a well-formed id, in either letter case, is shown as it is. A secret, a token, a
    // truncated id, an id with a trailing space, an empty text and free text are all replaced by
    // their stored hash.
    const Case key_ids[] = {{*id, true},         {upper_id, true},         {*secret, false},
                            {*token, false},     {id->substr(1), false},   {*id + " ", false},
                            {"", false},         {"not-an-id", false}};
    for (const auto& c : key_ids)
        EXPECT_EQ(traceable_key_id(c.text), c.shown ? c.text : stored_hash(c.text)) << c.text;
    const std::string hex63 = token->substr(1);
    // In these cases a purpose containing a full token or secret, or equal to a stored hash, is
    // hidden. A hex run one character shorter than a token, two such runs joined by a dash, short
    // hex and an empty purpose stay visible.
    const Case purposes[] = {{"password-reset", true},     {"", true},                 {hex63, true},
                             {hex63 + "-" + hex63, true},  {"deadbeef", true},         {*token, false},
                             {*secret, false},             {"reset:" + *token, false}, {stored_hash("x"), false}};
    for (const auto& c : purposes)
        EXPECT_EQ(traceable_purpose(c.text), c.shown ? c.text : stored_hash(c.text)) << c.text;
}

}  // namespace
}  // namespace kelto::auth
