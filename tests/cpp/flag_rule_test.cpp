/*
 * Specifies feature-flag rules in four parts: validation limits checked before storing, the
 * deterministic bucket a key and target hash into, how each rule kind evaluates against a default
 * and an optional target, and the JSON and version-prefixed jsonb forms. The JSON checks cover
 * both the exact encodings and which decode inputs are accepted. Each test is table-driven, and
 * SCOPED_TRACE names the row that fails.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "config_store/flag_rule.hpp"

namespace kelto {
namespace {

using Targeting = std::optional<std::string>;

// Builds an entry of exactly n bytes, used for the length limits.
std::string repeat(char c, std::size_t n) { return std::string(n, c); }

// ---- checks before storing -------------------------------------------------

struct ValidateRow {
    // The row name is shown by SCOPED_TRACE on failure.
    const char* name;
    FlagRule rule;
    std::optional<Error> expected;  // nullopt = accepted
};

// full sits exactly at both limits: kMaxAllowListEntries entries of 256 bytes each, and it is
// accepted. one_over adds one entry. one_over_and_long also breaks the length limit but must still
// report the count, so the count is checked first.
TEST(FlagRuleTest, ValidationAcceptsAndRejectsWithExactTexts) {
    std::vector<std::string> full(kMaxAllowListEntries, repeat('x', 256));
    std::vector<std::string> one_over = full;
    one_over.push_back("y");
    std::vector<std::string> one_over_and_long = one_over;
    one_over_and_long[0] = repeat('x', 257);
    // 128 two-byte letters are 256 bytes; 129 are 258: the limit counts bytes, not characters.
    std::string two_byte_256;
    // Each appended sequence is two bytes, so 128 of them make 256 bytes.
    for (int i = 0; i < 128; ++i) two_byte_256 += "\xc3\xa9";
    const std::string two_byte_258 = two_byte_256 + "\xc3\xa9";

    // Percent bounds are inclusive 0..=100. Duplicates and empty entries pass. Once any entry is
    // too long, the error does not say which one.
    const std::vector<ValidateRow> rows = {
        {"on", FlagRule::on(), std::nullopt},
        {"off", FlagRule::off(), std::nullopt},
        {"percent 0", FlagRule::percent(0), std::nullopt},
        {"percent 100", FlagRule::percent(100), std::nullopt},
        {"percent 101", FlagRule::percent(101), Error::invalid("Percent(p) must have p in 0..=100")},
        {"percent 255", FlagRule::percent(255), Error::invalid("Percent(p) must have p in 0..=100")},
        {"empty list", FlagRule::allow_list({}), std::nullopt},
        {"duplicates kept", FlagRule::allow_list({"a", "a", ""}), std::nullopt},
        {"10000 x 256 bytes", FlagRule::allow_list(full), std::nullopt},
        {"10001 entries", FlagRule::allow_list(one_over), Error::limit("AllowList has 10001 entries; max is 10000")},
        {"count checked before length", FlagRule::allow_list(one_over_and_long),
         Error::limit("AllowList has 10001 entries; max is 10000")},
        {"257-byte entry", FlagRule::allow_list({"ok", repeat('x', 257), repeat('z', 300)}),
         Error::limit("an AllowList entry exceeds 256 bytes")},
        {"256 bytes of two-byte letters", FlagRule::allow_list({two_byte_256}), std::nullopt},
        {"258 bytes of two-byte letters", FlagRule::allow_list({two_byte_258}),
         Error::limit("an AllowList entry exceeds 256 bytes")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A Status holds a value when the rule is accepted.
        const Status got = validate_flag_rule(row.rule);
        if (!row.expected) {
            EXPECT_TRUE(got.has_value()) << got.error().message();
        } else {
            ASSERT_FALSE(got.has_value());
            // The kind is compared separately as well as the whole error.
            EXPECT_EQ(got.error(), *row.expected);
            EXPECT_EQ(got.error().kind(), row.expected->kind());
        }
    }
}

// ---- evaluation ------------------------------------------------------------

// Expected buckets computed independently: first 8 hex digits of SHA-256("key:target") mod 100.
struct BucketRow {
    // The key and target are joined with ":" before hashing.
    const char* key;
    const char* target;
    std::uint32_t bucket;
};

// Expected values were computed outside this code, so the test fixes the exact formula. Every
// bucket falls in 0..99 because of the mod 100. For example, 3,066,045,389 mod 100 gives 89 for
// "beta:abc".
TEST(FlagRuleTest, BucketIsSha256PrefixModHundred) {
    const std::vector<BucketRow> rows = {
        {"beta", "abc", 89},           // b6c023cd = 3,066,045,389
        {"beta", "", 39},              // an empty targeting key hashes "beta:"
        {"", "", 14},                  // hashes ":"
        {"beta", "ABC", 24},           // case matters
        {"new-checkout", "user-42", 0},
        {"k\xc3\xa9y", "t\xc3\xa9", 4},  // UTF-8 bytes
    };
    for (const auto& row : rows) {
        // The trace shows the joined string that was hashed.
        SCOPED_TRACE(std::string(row.key) + ":" + row.target);
        EXPECT_EQ(flag_bucket(row.key, row.target), row.bucket);
    }
}

struct EvalRow {
    const char* name;
    const char* key;
    std::optional<FlagRule> rule;
    bool default_value;
    // nullopt means no targeting key was given, which differs from an empty string.
    Targeting target;
    bool expected;
};

// No rule yields the default, and On or Off ignore it. Percent p is on when bucket < p, so with
// bucket 89, p=89 is off and p=90 is on, and stored values above 100 act as on. Percent without a
// target yields the default. AllowList matches exact bytes, and without a target it is false
// whatever the default.
TEST(FlagRuleTest, EvaluationTable) {
    // The empty entry lets an empty target match, and "Bob" shows that matching is case-sensitive.
    const auto allow = FlagRule::allow_list({"alice", "", "Bob"});
    const std::vector<EvalRow> rows = {
        {"no rule, default true", "beta", std::nullopt, true, "abc", true},
        {"no rule, default false", "beta", std::nullopt, false, std::nullopt, false},
        {"on ignores default", "beta", FlagRule::on(), false, std::nullopt, true},
        {"off ignores default", "beta", FlagRule::off(), true, "abc", false},
        // The worked example: beta/abc lands in bucket 89.
        {"percent 89 excludes bucket 89", "beta", FlagRule::percent(89), true, "abc", false},
        {"percent 90 includes bucket 89", "beta", FlagRule::percent(90), false, "abc", true},
        {"percent 0 excludes bucket 0", "new-checkout", FlagRule::percent(0), true, "user-42", false},
        {"percent 1 includes bucket 0", "new-checkout", FlagRule::percent(1), false, "user-42", true},
        {"percent 100", "beta", FlagRule::percent(100), false, "abc", true},
        {"stored percent 101 is on", "beta", FlagRule::percent(101), false, "abc", true},
        {"stored percent 255 is on", "beta", FlagRule::percent(255), false, "abc", true},
        {"percent without target gives default true", "beta", FlagRule::percent(0), true, std::nullopt, true},
        {"percent without target gives default false", "beta", FlagRule::percent(100), false, std::nullopt, false},
        {"empty target buckets as beta: (39)", "beta", FlagRule::percent(40), false, "", true},
        {"empty target, percent 39", "beta", FlagRule::percent(39), true, "", false},
        {"allow list hit", "beta", allow, false, "alice", true},
        {"allow list miss", "beta", allow, true, "carol", false},
        {"allow list is case-sensitive", "beta", allow, true, "bob", false},
        {"allow list does not trim", "beta", allow, true, "alice ", false},
        {"empty target matches empty entry", "beta", allow, false, "", true},
        {"allow list without target is false, not default", "beta", allow, true, std::nullopt, false},
        {"empty allow list", "beta", FlagRule::allow_list({}), true, "alice", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(evaluate_flag_rule(row.key, row.rule, row.default_value, row.target), row.expected);
    }
}

// 2000 fixed targets are swept over p = 0..100. For each target the result may only turn on as p
// rises, and it must not depend on the default while a target is present.
TEST(FlagRuleTest, PercentIsStableMonotonicAndProportional) {
    std::vector<std::string> targets;
    for (int i = 0; i < 2000; ++i) targets.push_back("user-" + std::to_string(i));
    std::vector<int> on_count(101, 0);
    for (const auto& t : targets) {
        bool was_on = false;
        // was_on holds the result at p-1 for the same target.
        for (int p = 0; p <= 100; ++p) {
            const bool on = evaluate_flag_rule("rollout", FlagRule::percent(static_cast<std::uint8_t>(p)), false, t);
            // Raising the percentage never drops someone who was already in.
            EXPECT_TRUE(!was_on || on) << t << " dropped at " << p;
            // The same call with default true must agree, since a present target makes the default
            // irrelevant.
            EXPECT_EQ(on, evaluate_flag_rule("rollout", FlagRule::percent(static_cast<std::uint8_t>(p)), true, t));
            was_on = on;
            on_count[static_cast<std::size_t>(p)] += on ? 1 : 0;
        }
    }
    // bucket < 0 is never true and bucket < 100 always is, so these two counts are exact.
    EXPECT_EQ(on_count[0], 0);
    EXPECT_EQ(on_count[100], 2000);
    // Deterministic (fixed inputs); the bounds only say the hash spreads keys roughly evenly.
    EXPECT_NEAR(on_count[30], 600, 100);
    // At p=50 about half of the 2000 targets should be on, within ±100.
    EXPECT_NEAR(on_count[50], 1000, 100);
}

// ---- JSON form -------------------------------------------------------------

TEST(FlagRuleTest, EncodesCompactJsonAndRoundTrips) {
    // Each row pairs a rule with its exact compact JSON.
    struct Row {
        FlagRule rule;
        std::string json;
    };
    const std::vector<Row> rows = {
        {FlagRule::on(), R"("On")"},
        {FlagRule::off(), R"("Off")"},
        {FlagRule::percent(0), R"({"Percent":0})"},
        {FlagRule::percent(42), R"({"Percent":42})"},
        {FlagRule::percent(255), R"({"Percent":255})"},
        {FlagRule::allow_list({"a", "b"}), R"({"AllowList":["a","b"]})"},
        {FlagRule::allow_list({}), R"({"AllowList":[]})"},
        {FlagRule::allow_list({"b", "a", "b"}), R"({"AllowList":["b","a","b"]})"},
        {FlagRule::allow_list({"q\"b\\s\n\t", std::string("nul\0x", 5), "\xc3\xa9"}),
         "{\"AllowList\":[\"q\\\"b\\\\s\\n\\t\",\"nul\\u0000x\",\"\xc3\xa9\"]}"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.json);
        // Encoding returns a Result because some entries are refused.
        auto text = encode_flag_rule_json(row.rule);
        ASSERT_TRUE(text.has_value());
        EXPECT_EQ(*text, row.json);
        auto back = decode_flag_rule_json(*text);
        ASSERT_TRUE(back.has_value()) << back.error().message();
        // Decoding the encoder's own output must give back an equal rule.
        EXPECT_EQ(*back, row.rule);

        auto wire = encode_flag_rule_jsonb(row.rule);
        ASSERT_TRUE(wire.has_value());
        // The jsonb form is the single byte 0x01 followed by the same JSON text.
        EXPECT_EQ(*wire, std::string(1, '\x01') + row.json);
        auto from_wire = decode_flag_rule_jsonb(*wire);
        ASSERT_TRUE(from_wire.has_value());
        EXPECT_EQ(*from_wire, row.rule);
    }
}

// Entries that JSON cannot carry make both encoders fail, and the text encoder reports Invalid.
TEST(FlagRuleTest, EncodingRefusesEntriesJsonCannotCarry) {
    auto text = encode_flag_rule_json(FlagRule::allow_list({"ok", "\xff\xfe"}));
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().kind(), Error::Kind::Invalid);
    EXPECT_FALSE(encode_flag_rule_jsonb(FlagRule::allow_list({"\xc0\xaf"})).has_value());
}

// The decoder tolerates whitespace and {"Unit": null}. It rejects wrong case, non-null unit
// payloads, empty or multi-key objects and unknown variants. It also rejects Percent values
// outside 0..255, non-integers (even 50.0), quoted numbers and null, a non-array AllowList, and
// non-string items. Top-level non-variants, trailing values, truncated text and bad bytes fail
// too.
TEST(FlagRuleTest, DecodesTheAcceptedFormsOnly) {
    struct Row {
        std::string json;
        std::optional<FlagRule> expected;  // nullopt = must fail
    };
    const std::vector<Row> rows = {
        // What the database hands back has whitespace; unit variants may come as {"On":null}.
        {" \"On\" ", FlagRule::on()},
        {R"({"On": null})", FlagRule::on()},
        {R"({ "Off" : null })", FlagRule::off()},
        {"{\n\t\"Percent\": 7\n}", FlagRule::percent(7)},
        {R"({"Percent": 255})", FlagRule::percent(255)},
        {R"({"AllowList": ["x", "y"]})", FlagRule::allow_list({"x", "y"})},
        {R"({"AllowList": []})", FlagRule::allow_list({})},
        {R"("on")", std::nullopt},
        {R"("Percent")", std::nullopt},
        {R"({"On": true})", std::nullopt},
        {R"({"Off": {}})", std::nullopt},
        {R"({})", std::nullopt},
        {R"({"Percent": 5, "Off": null})", std::nullopt},
        {R"({"Maybe": null})", std::nullopt},
        {R"({"Percent": 256})", std::nullopt},
        {R"({"Percent": -1})", std::nullopt},
        {R"({"Percent": 1.5})", std::nullopt},
        {R"({"Percent": 50.0})", std::nullopt},
        {R"({"Percent": "5"})", std::nullopt},
        {R"({"Percent": null})", std::nullopt},
        {R"({"Percent": 18446744073709551616})", std::nullopt},
        {R"({"AllowList": "a"})", std::nullopt},
        {R"({"AllowList": ["a", 1]})", std::nullopt},
        {R"({"AllowList": [null]})", std::nullopt},
        {"null", std::nullopt},
        {"5", std::nullopt},
        {"[]", std::nullopt},
        {R"(["On"])", std::nullopt},
        {"", std::nullopt},
        {R"("On" "Off")", std::nullopt},
        {R"({"Percent": 5)", std::nullopt},
        {"\"\xff\"", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.json);
        auto got = decode_flag_rule_json(row.json);
        if (row.expected) {
            ASSERT_TRUE(got.has_value()) << got.error().message();
            EXPECT_EQ(*got, *row.expected);
        } else {
            ASSERT_FALSE(got.has_value());
            // Every rejected input reports Invalid, never another kind.
            EXPECT_EQ(got.error().kind(), Error::Kind::Invalid);
        }
    }
}

// The first byte must be exactly 0x01 and must be followed by a valid JSON rule. Empty input,
// another version, a missing version byte, or the version byte alone all fail.
TEST(FlagRuleTest, JsonbNeedsVersionOne) {
    EXPECT_TRUE(decode_flag_rule_jsonb(std::string("\x01{\"Percent\": 3}")).has_value());
    EXPECT_FALSE(decode_flag_rule_jsonb("").has_value());
    EXPECT_FALSE(decode_flag_rule_jsonb(std::string("\x02\"On\"")).has_value());
    EXPECT_FALSE(decode_flag_rule_jsonb("\"On\"").has_value());  // version byte missing
    EXPECT_FALSE(decode_flag_rule_jsonb(std::string(1, '\x01')).has_value());
}

}  // namespace
}  // namespace kelto
