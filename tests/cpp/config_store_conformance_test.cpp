/*
 * Runs the shared ConfigStore conformance suite for every harness instantiated with
 * INSTANTIATE_TEST_SUITE_P. Each TEST_P builds a store through the fixture's make or make_default,
 * drives it with the fixture's run-based shorthands, and checks answers, error kinds and messages.
 * The fixture's TestEnvironment is shared by every store a test makes, so tests set variables,
 * call forget_asked, then compare asked() to prove which override names get_raw looked up and in
 * what order. Key checks are tabled over keyed_ops so every key-checking operation meets the same
 * rows, and flag tests compare against flag_bucket.
 */
#include "config_store_conformance.hpp"

#include <functional>
#include <string>
#include <vector>

namespace kelto::test {
namespace {

using Targeting = std::optional<std::string>;

// Reduces a Result to its error alone, so operations with different value types can share one
// table signature; a success of any value becomes nullopt.
template <class T>
std::optional<Error> error_of(Result<T> r) {
    if (r) return std::nullopt;
    return std::move(r).error();
}

// Every operation that checks its key, for the key tables.
struct KeyedOp {
    const char* name;
    // Runs the operation on the given key through the fixture's run and reports only its error;
    // the fixture is passed in so the lambdas need no capture.
    std::function<std::optional<Error>(const ConfigStoreConformance&, ConfigStore&, std::string)> call;
};

// Each operation is called with a value or rule that is valid on its own, so any error a row sees
// comes from the key; flag is left out because it checks no key, as FlagTakesAnyKeyWithoutChecks
// shows.
std::vector<KeyedOp> keyed_ops() {
    return {
        {"get_raw", [](auto& t, ConfigStore& s, std::string k) { return error_of(t.run(s.get_raw(k))); }},
        {"set_raw", [](auto& t, ConfigStore& s, std::string k) { return error_of(t.run(s.set_raw(k, "v"))); }},
        {"set_flag",
         [](auto& t, ConfigStore& s, std::string k) { return error_of(t.run(s.set_flag(k, FlagRule::on()))); }},
        {"delete_raw", [](auto& t, ConfigStore& s, std::string k) { return error_of(t.run(s.delete_raw(k))); }},
        {"delete_flag", [](auto& t, ConfigStore& s, std::string k) { return error_of(t.run(s.delete_flag(k))); }},
    };
}

// The result is 2n bytes but n letters: 128 gives 256 bytes, accepted, and 129 gives 258 bytes,
// refused, so the limit counts bytes, not characters.
std::string two_byte_letters(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += "\xc3\xa9";  // é
    return out;
}

// Every keyed operation must accept keys of 1 to 256 bytes and reject empty or longer keys with
// Invalid and a message that carries the byte count.
TEST_P(ConfigStoreConformance, KeyChecksCountBytesAndComeFirst) {
    auto store = make_default();
    struct Row {
        const char* name;
        std::string key;
        std::optional<std::string> message;  // nullopt: accepted
    };
    const std::vector<Row> rows = {
        {"one byte", "k", std::nullopt},
        {"three two-byte letters", two_byte_letters(3), std::nullopt},
        {"256 bytes", std::string(256, 'k'), std::nullopt},
        {"256 bytes of two-byte letters", two_byte_letters(128), std::nullopt},
        {"empty", "", "config key must not be empty"},
        {"257 bytes", std::string(257, 'k'), "config key is 257 bytes; max is 256"},
        {"258 bytes of two-byte letters", two_byte_letters(129), "config key is 258 bytes; max is 256"},
    };
    for (const auto& op : keyed_ops()) {
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(op.name) + ", " + row.name);
            // Accepted rows really run the operation, so set_raw and set_flag leave entries in the
            // store; no later row reads them back.
            auto err = op.call(*this, *store, row.key);
            if (!row.message) {
                // The streamed message is evaluated only when the expectation fails, that is when
                // err holds an error, so dereferencing it is reached only then.
                EXPECT_FALSE(err.has_value()) << err->display();
            } else {
                // ASSERT rather than EXPECT because the next lines dereference err.
                ASSERT_TRUE(err.has_value());
                EXPECT_EQ(err->kind(), Error::Kind::Invalid);
                EXPECT_EQ(err->message(), *row.message);
            }
        }
    }
    // The key is checked before the value and before the rule.
    EXPECT_TRUE(failed_with(run(store->set_raw("", std::string(70'000, 'v'))), Error::Kind::Invalid,
                            "config key must not be empty"));
    // Each of these calls breaks two limits at once, the 70,000-byte value above the 65,536-byte
    // cap and percent 101 here, so only the key message shows which check ran first.
    EXPECT_TRUE(failed_with(run(store->set_flag(std::string(300, 'k'), FlagRule::percent(101))), Error::Kind::Invalid,
                            "config key is 300 bytes; max is 256"));
    // A refused key never reaches the environment.
    env->forget_asked();
    (void)run(store->get_raw(""));
    // With an empty key, get_raw must consult no override name at all, so asked() stays empty
    // after forget_asked.
    EXPECT_TRUE(env->asked().empty());
}

// 65,536 bytes is the largest value accepted; one byte more fails with Limit, unlike key errors
// which are Invalid, and leaves the earlier value in place.
TEST_P(ConfigStoreConformance, ValueLimitIsInBytes) {
    auto store = make_default();
    const std::string largest(65'536, 'v');
    set(*store, "big", largest);
    EXPECT_EQ(get(*store, "big"), largest);
    EXPECT_TRUE(failed_with(run(store->set_raw("big", largest + "v")), Error::Kind::Limit,
                            "config value is 65537 bytes; max is 65536"));
    EXPECT_EQ(get(*store, "big"), largest);  // the failure wrote nothing
    set(*store, "empty", "");
    // An empty string is a stored value and comes back as one, distinct from nullopt for a missing
    // key.
    EXPECT_EQ(get(*store, "empty"), "");
}

// delete_raw reports whether a value was there: false for a key never set, true once, then false
// again after the deletion.
TEST_P(ConfigStoreConformance, ValuesAreSetReplacedAndDeleted) {
    auto store = make_default();
    EXPECT_EQ(get(*store, "never"), std::nullopt);
    EXPECT_FALSE(*run(store->delete_raw("never")));

    // A value mixing non-ASCII bytes, quotes, a backslash and braces must come back byte for byte.
    const std::string text = "gr\xc3\xbc\xc3\x9f \"quoted\" \\ {json} \xf0\x9f\x9a\x80";
    set(*store, "k", text);
    EXPECT_EQ(get(*store, "k"), text);
    set(*store, "k", "second");
    EXPECT_EQ(get(*store, "k"), "second");
    EXPECT_TRUE(*run(store->delete_raw("k")));
    EXPECT_EQ(get(*store, "k"), std::nullopt);
    EXPECT_FALSE(*run(store->delete_raw("k")));
}

// The override names are KELTO_CFG_ plus the key, then, only when the key holds a lowercase ASCII
// letter, the same with just a-z upper-cased; the first name set wins, even with an empty value,
// and the store answers last. Keys holding '=' or NUL skip the environment entirely.
TEST_P(ConfigStoreConformance, EnvironmentOverrideOrder) {
    auto store = make_default();
    struct Row {
        const char* name;
        std::string key;
        std::map<std::string, std::string> vars;
        bool stored;  // whether the store holds "stored" under the key
        std::optional<std::string> expected;
        std::vector<std::string> asked;
    };
    const std::vector<Row> rows = {
        {"exact name first", "feature.flag-x",
         {{"KELTO_CFG_feature.flag-x", "exact"}, {"KELTO_CFG_FEATURE.FLAG-X", "upper"}}, true, "exact",
         {"KELTO_CFG_feature.flag-x"}},
        {"then only a-z upper-cased", "feature.flag-x", {{"KELTO_CFG_FEATURE.FLAG-X", "upper"}}, true, "upper",
         {"KELTO_CFG_feature.flag-x", "KELTO_CFG_FEATURE.FLAG-X"}},
        {"then the store", "feature.flag-x", {}, true, "stored",
         {"KELTO_CFG_feature.flag-x", "KELTO_CFG_FEATURE.FLAG-X"}},
        {"no lowercase letter: one lookup", "ABC", {{"KELTO_CFG_abc", "never asked"}}, true, "stored",
         {"KELTO_CFG_ABC"}},
        {"digits, punctuation and non-ASCII stay", "\xc3\xa9t\xc3\xa9:v2_x", {}, false, std::nullopt,
         {"KELTO_CFG_\xc3\xa9t\xc3\xa9:v2_x", "KELTO_CFG_\xc3\xa9T\xc3\xa9:V2_X"}},
        {"an empty value is set", "empty.one", {{"KELTO_CFG_empty.one", ""}}, true, "", {"KELTO_CFG_empty.one"}},
        {"overrides a key never stored", "nowhere", {{"KELTO_CFG_NOWHERE", "env"}}, false, "env",
         {"KELTO_CFG_nowhere", "KELTO_CFG_NOWHERE"}},
        // "KELTO_CFG_A=B" names no variable: a plain lookup would answer with the tail of KELTO_CFG_A's entry.
        {"a key with '=' is never looked up", "A=B", {{"KELTO_CFG_A=B", "x"}, {"KELTO_CFG_A", "B=tail"}}, true,
         "stored", {}},
        {"a key with NUL is never looked up", std::string("a\0b", 3), {{"KELTO_CFG_a", "x"}}, false, std::nullopt,
         {}},
    };
    // Rows run in order on one store and one environment, so each row removes its variables and
    // stored value at the end to keep the next row's answer and asked list clean.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const bool nul = row.key.find('\0') != std::string::npos;
        // Memory stores any key; PostgreSQL text holds no NUL, so such a key is only read.
        if (row.stored && !nul) set(*store, row.key, "stored");
        for (const auto& [name, value] : row.vars) env->set(name, value);
        env->forget_asked();
        // get would fail the test on any error, so the NUL key goes through run directly and only
        // a successful answer is compared.
        if (nul) {
            auto r = run(store->get_raw(row.key));
            if (r) {  // PostgreSQL refuses the key text; no lookup either way
                EXPECT_EQ(*r, row.expected);
            }
        } else {
            EXPECT_EQ(get(*store, row.key), row.expected);
        }
        // Compared right after the read, since forget_asked cleared earlier names; unset does not
        // add to asked.
        EXPECT_EQ(env->asked(), row.asked);
        for (const auto& [name, value] : row.vars) env->unset(name);
        if (row.stored && !nul) {
            // A row with stored false relies on nothing left behind under its key, and the
            // expectation also confirms the value was really stored.
            EXPECT_TRUE(*run(store->delete_raw(row.key)));
        }
    }
}

// Overrides win over the store, are read afresh on every get_raw, and survive delete_raw, which
// touches only the store; with the variable gone and the value deleted, the key answers nullopt.
TEST_P(ConfigStoreConformance, OverrideOutlivesDeleteAndIsReadEveryCall) {
    auto store = make_default();
    set(*store, "db.host", "stored");
    env->set("KELTO_CFG_db.host", "from env");
    EXPECT_EQ(get(*store, "db.host"), "from env");
    EXPECT_TRUE(*run(store->delete_raw("db.host")));  // the environment is untouched
    EXPECT_EQ(get(*store, "db.host"), "from env");
    env->set("KELTO_CFG_db.host", "changed");
    EXPECT_EQ(get(*store, "db.host"), "changed");
    env->unset("KELTO_CFG_db.host");
    EXPECT_EQ(get(*store, "db.host"), std::nullopt);
    // Only get_raw reads the environment; nothing writes it.
    env->set("KELTO_CFG_feature", "Off");
    env->forget_asked();
    set(*store, "db.host", "again");
    EXPECT_TRUE(*run(store->delete_raw("db.host")));
    set_flag(*store, "feature", FlagRule::on());
    // The flag stays On although KELTO_CFG_feature says Off, so flag rules never consult the
    // environment.
    EXPECT_TRUE(flag(*store, "feature", false));
    EXPECT_TRUE(env->asked().empty());
}

// One row of the flag table: the rule to store or delete, the default and targeting key passed to
// flag, and the expected answer.
struct FlagCase {
    const char* name;
    std::optional<FlagRule> rule;  // nullopt: no rule stored
    bool default_value;
    Targeting targeting;
    bool expected;
};

// Cases share one key in order, and each sets or deletes the rule first so no earlier rule leaks.
// Percent p admits bucket b when b < p, so bucket 89 is out at 89 and in at 90; without a
// targeting key Percent returns the default while AllowList returns false.
TEST_P(ConfigStoreConformance, FlagsEvaluateTheirRule) {
    // beta:abc hashes to bucket 89.
    const std::vector<FlagCase> cases = {
        {"no rule, default false", std::nullopt, false, "abc", false},
        {"no rule, default true", std::nullopt, true, std::nullopt, true},
        {"On", FlagRule::on(), false, std::nullopt, true},
        {"Off", FlagRule::off(), true, "abc", false},
        {"Percent 0", FlagRule::percent(0), true, "abc", false},
        {"Percent 89 excludes bucket 89", FlagRule::percent(89), true, "abc", false},
        {"Percent 90 includes bucket 89", FlagRule::percent(90), false, "abc", true},
        {"Percent 100", FlagRule::percent(100), false, "abc", true},
        {"Percent without targeting: default true", FlagRule::percent(100), true, std::nullopt, true},
        {"Percent without targeting: default false", FlagRule::percent(100), false, std::nullopt, false},
        {"AllowList match", FlagRule::allow_list({"x", "abc"}), false, "abc", true},
        {"AllowList is case-sensitive", FlagRule::allow_list({"ABC"}), true, "abc", false},
        {"AllowList without targeting is false", FlagRule::allow_list({"abc"}), true, std::nullopt, false},
        {"empty AllowList is false", FlagRule::allow_list({}), true, "abc", false},
        {"empty targeting key matches an empty entry", FlagRule::allow_list({"a", ""}), false, "", true},
    };
    auto store = make_default();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A case without a rule deletes it, ignoring whether one was there.
        if (c.rule) set_flag(*store, "beta", *c.rule);
        else (void)run(store->delete_flag("beta"));
        EXPECT_EQ(flag(*store, "beta", c.default_value, c.targeting), c.expected);
    }
}

// Both stores roll the same key out at 50 percent with opposite defaults; every answer must equal
// flag_bucket(key, who) < 50, whatever the namespace or default.
TEST_P(ConfigStoreConformance, FlagBucketIgnoresNamespaceAndStore) {
    // The bucket of key:targeting decides, never the stored key.
    auto plain = make("");
    auto spaced = make("flagns" + random_namespace(6));
    const std::string key = "rollout" + random_namespace(6);
    set_flag(*plain, key, FlagRule::percent(50));
    set_flag(*spaced, key, FlagRule::percent(50));
    int on = 0;
    for (int i = 0; i < 200; ++i) {
        const std::string who = "user-" + std::to_string(i);
        const bool expected = flag_bucket(key, who) < 50;
        EXPECT_EQ(flag(*plain, key, false, who), expected) << who;
        EXPECT_EQ(flag(*spaced, key, true, who), expected) << who;
        on += expected;
    }
    EXPECT_GT(on, 60);  // a share, not everyone or no one
    EXPECT_LT(on, 140);
    // An empty targeting key is present: it buckets "key:" alone.
    EXPECT_EQ(flag(*plain, key, true, ""), flag_bucket(key, "") < 50);
    // Returning true confirms the rule was stored under the empty namespace.
    EXPECT_TRUE(*run(plain->delete_flag(key)));
}

// Each invalid rule fails with its kind and message and leaves the earlier On rule in force: a
// percent above 100 is Invalid, while list size and entry length are Limit.
TEST_P(ConfigStoreConformance, FlagRuleChecksStoreNothing) {
    auto store = make_default();
    set_flag(*store, "f", FlagRule::on());
    // 10,000 entries of 256 bytes each is the largest list accepted; over adds one entry to reach
    // 10,001.
    std::vector<std::string> full(10'000, std::string(256, 'e'));
    auto over = full;
    over.push_back("one more");
    struct Row {
        const char* name;
        FlagRule rule;
        Error::Kind kind;
        std::string message;
    };
    const std::vector<Row> rows = {
        {"Percent 101", FlagRule::percent(101), Error::Kind::Invalid, "Percent(p) must have p in 0..=100"},
        {"Percent 255", FlagRule::percent(255), Error::Kind::Invalid, "Percent(p) must have p in 0..=100"},
        {"10001 entries", FlagRule::allow_list(over), Error::Kind::Limit, "AllowList has 10001 entries; max is 10000"},
        {"257-byte entry", FlagRule::allow_list({"a", std::string(257, 'e')}), Error::Kind::Limit,
         "an AllowList entry exceeds 256 bytes"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_TRUE(failed_with(run(store->set_flag("f", row.rule)), row.kind, row.message));
        EXPECT_TRUE(flag(*store, "f", false));  // still On
    }
    // The largest list is stored whole and matches its last entry only.
    full.back() = std::string(255, 'e') + "z";
    // Only the last entry differs from the rest, so a match on it shows the whole list was stored,
    // while a 255-byte run of 'e' equals no entry and matches nothing.
    set_flag(*store, "f", FlagRule::allow_list(full));
    EXPECT_TRUE(flag(*store, "f", false, full.back()));
    EXPECT_FALSE(flag(*store, "f", false, std::string(255, 'e')));
}

// flag skips key checks: an empty key and a 300-byte key, both refused by set_flag, simply return
// the default because no rule is stored.
TEST_P(ConfigStoreConformance, FlagTakesAnyKeyWithoutChecks) {
    auto store = make_default();
    for (const std::string& key : {std::string(), std::string(300, 'k')}) {
        EXPECT_TRUE(flag(*store, key, true, "t"));
        EXPECT_FALSE(flag(*store, key, false));
    }
}

// Entries with quotes, a backslash, control characters, non-ASCII bytes and a duplicate must
// round-trip exactly, and near misses must not match.
TEST_P(ConfigStoreConformance, AllowListEntriesSurviveExactly) {
    auto store = make_default();
    const std::vector<std::string> entries = {"quote\"d", "back\\slash", "new\nline", "\xc3\xa9t\xc3\xa9",
                                              "\xf0\x9f\x9a\x80", "tab\there", "dup", "dup", "\x7f"};
    set_flag(*store, "exact", FlagRule::allow_list(entries));
    for (const auto& e : entries) EXPECT_TRUE(flag(*store, "exact", false, e)) << e;
    EXPECT_FALSE(flag(*store, "exact", false, "quote"));
    // These bytes differ from a stored entry in a single byte, so matching must compare bytes
    // exactly.
    EXPECT_FALSE(flag(*store, "exact", false, "\xc3\x89t\xc3\xa9"));
}

// delete_flag returns whether a rule was removed; a second set_flag replaces the first rule, and
// after deletion flag falls back to its default.
TEST_P(ConfigStoreConformance, RulesAreReplacedAndDeleted) {
    auto store = make_default();
    EXPECT_FALSE(*run(store->delete_flag("r")));
    set_flag(*store, "r", FlagRule::on());
    set_flag(*store, "r", FlagRule::off());
    EXPECT_FALSE(flag(*store, "r", true));
    EXPECT_TRUE(*run(store->delete_flag("r")));
    EXPECT_TRUE(flag(*store, "r", true));
    EXPECT_FALSE(*run(store->delete_flag("r")));
}

// A value and a rule under one key are independent: deleting either leaves the other, and a key
// holding only a value makes flag return its default.
TEST_P(ConfigStoreConformance, ValuesAndFlagsAreSeparateKeySpaces) {
    auto store = make_default();
    set(*store, "shared", "value");
    set_flag(*store, "shared", FlagRule::on());
    EXPECT_TRUE(*run(store->delete_raw("shared")));
    EXPECT_TRUE(flag(*store, "shared", false));
    set(*store, "shared", "value");
    EXPECT_TRUE(*run(store->delete_flag("shared")));
    EXPECT_EQ(get(*store, "shared"), "value");
    // A key with only a value has no rule.
    EXPECT_TRUE(flag(*store, "shared", true));
    EXPECT_FALSE(flag(*store, "shared", false));
}

// The second namespace has the first as a prefix, yet b sees neither the value nor the rule and
// deletes nothing.
TEST_P(ConfigStoreConformance, NamespacesKeepStoresApart) {
    const std::string ns = "iso" + random_namespace(6);
    auto a = make(ns);
    auto b = make(ns + "b");
    set(*a, "k", "from a");
    set_flag(*a, "f", FlagRule::on());
    EXPECT_EQ(get(*b, "k"), std::nullopt);
    EXPECT_FALSE(flag(*b, "f", false));
    EXPECT_FALSE(*run(b->delete_raw("k")));
    EXPECT_FALSE(*run(b->delete_flag("f")));
    EXPECT_EQ(get(*a, "k"), "from a");
}

}  // namespace
}  // namespace kelto::test
