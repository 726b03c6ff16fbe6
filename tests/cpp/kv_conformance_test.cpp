#include "kv_conformance.hpp"

#include <functional>
#include <string>
#include <vector>

namespace kelto::test {
namespace {

constexpr std::size_t kMaxValue = 1'048'576;

// One operation of the store that takes a key, for the key-length table.
struct KeyedOp {
    const char* name;
    std::function<std::optional<Error>(const KvConformance&, KvStore&, std::string)> call;
};

template <class T>
std::optional<Error> error_of(Result<T> r) {
    if (r) return std::nullopt;
    return std::move(r).error();
}

TEST_P(KvConformance, KeyLengthCountsTheNamespacePrefix) {
    const Duration ttl = Duration::seconds(60);
    const std::vector<KeyedOp> ops = {
        {"get", [](auto& t, KvStore& s, std::string k) { return error_of(t.run(s.get(k))); }},
        {"mget", [](auto& t, KvStore& s, std::string k) { return error_of(t.run(s.mget({"ok", k}))); }},
        {"set", [=](auto& t, KvStore& s, std::string k) {
             return error_of(t.run(s.set(k, "v", ttl, KvSetMode::Upsert)));
         }},
        {"del", [](auto& t, KvStore& s, std::string k) { return error_of(t.run(s.del(k))); }},
        {"exists", [](auto& t, KvStore& s, std::string k) { return error_of(t.run(s.exists(k))); }},
        {"incr", [](auto& t, KvStore& s, std::string k) { return error_of(t.run(s.incr(k, 1))); }},
        {"expire", [=](auto& t, KvStore& s, std::string k) { return error_of(t.run(s.expire(k, ttl))); }},
        {"cas", [](auto& t, KvStore& s, std::string k) { return error_of(t.run(s.cas(k, std::nullopt, "v"))); }},
    };
    for (std::size_t ns_len : {0u, 5u, 12u}) {
        std::string ns = random_namespace(ns_len);
        auto store = make(ns);
        const std::size_t prefix = ns_len == 0 ? 0 : ns_len + 1;
        // Random contents: with the empty namespace the keys are global.
        const std::string longest = random_namespace(512 - prefix);
        const std::string too_long = longest + "x";
        const std::string message = "key is 513 bytes including the namespace prefix; max is 512";
        for (const auto& op : ops) {
            SCOPED_TRACE(std::string(op.name) + " with a namespace of " + std::to_string(ns_len));
            auto fine = op.call(*this, *store, longest);
            EXPECT_FALSE(fine.has_value()) << fine->display();
            auto bad = op.call(*this, *store, too_long);
            ASSERT_TRUE(bad.has_value());
            EXPECT_EQ(bad->kind(), Error::Kind::Limit);
            EXPECT_EQ(bad->message(), message);
        }
        EXPECT_TRUE(run(store->del(longest)).has_value());
    }
}

TEST_P(KvConformance, MgetReportsTheFirstFailingKeyAndReadsNothing) {
    auto store = make("abcde");
    auto r = run(store->mget({"fine", std::string(600, 'a'), std::string(700, 'b')}));
    EXPECT_TRUE(failed_with(r, Error::Kind::Limit, "key is 606 bytes including the namespace prefix; max is 512"));
}

TEST_P(KvConformance, ValueLimitAppliesToSetAndToTheNewValueOfCas) {
    auto store = make_default();
    const Bytes largest(kMaxValue, 'v');
    const Bytes too_large(kMaxValue + 1, 'v');
    const std::string message = "value is 1048577 bytes; max is 1048576";

    EXPECT_TRUE(set(*store, "big", largest));
    EXPECT_EQ(get(*store, "big"), largest);
    EXPECT_TRUE(failed_with(run(store->set("big", too_large, std::nullopt, KvSetMode::Upsert)), Error::Kind::Limit,
                            message));
    EXPECT_TRUE(failed_with(run(store->cas("big", largest, too_large)), Error::Kind::Limit, message));
    EXPECT_EQ(get(*store, "big"), largest);  // failures wrote nothing

    // The old value of cas is compared, never limited.
    auto r = run(store->cas("big", too_large, "small"));
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    r = run(store->cas("fresh", std::nullopt, largest));
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r);
}

TEST_P(KvConformance, ValidationOrderKeyThenValueThenTtl) {
    auto store = make("abcde");
    const std::string long_key(600, 'k');
    const Bytes long_value(kMaxValue + 1, 'v');
    auto r = run(store->set(long_key, long_value, Duration::zero(), KvSetMode::Upsert));
    EXPECT_TRUE(failed_with(r, Error::Kind::Limit, "key is 606 bytes including the namespace prefix; max is 512"));
    r = run(store->set("k", long_value, Duration::zero(), KvSetMode::Upsert));
    EXPECT_TRUE(failed_with(r, Error::Kind::Limit, "value is 1048577 bytes; max is 1048576"));
    r = run(store->expire(long_key, Duration::zero()));
    EXPECT_TRUE(failed_with(r, Error::Kind::Limit, "key is 606 bytes including the namespace prefix; max is 512"));
    r = run(store->cas(long_key, std::nullopt, long_value));
    EXPECT_TRUE(failed_with(r, Error::Kind::Limit, "key is 606 bytes including the namespace prefix; max is 512"));
}

TEST_P(KvConformance, TtlLimits) {
    auto store = make_default();
    ASSERT_TRUE(set(*store, "k", "v"));
    struct Case {
        Duration ttl;
        std::optional<std::pair<Error::Kind, std::string>> error;
    };
    const std::vector<Case> cases = {
        {Duration::zero(), {{Error::Kind::Invalid, "ttl must be positive"}}},
        {Duration::nanos(1), std::nullopt},
        {Duration::seconds(3'153'600'000), std::nullopt},
        {Duration::from_parts(3'153'600'000, 500'000'000), {{Error::Kind::Limit, "ttl exceeds the backend maximum"}}},
        {Duration::seconds(3'153'600'001), {{Error::Kind::Limit, "ttl exceeds the backend maximum"}}},
        {Duration::max(), {{Error::Kind::Limit, "ttl exceeds the backend maximum"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.ttl.secs()) + "s + " + std::to_string(c.ttl.subsec_nanos()) + "ns");
        auto on_set = run(store->set("k", "v", c.ttl, KvSetMode::Upsert));
        auto on_expire = run(store->expire("k", c.ttl));
        if (c.error) {
            EXPECT_TRUE(failed_with(on_set, c.error->first, c.error->second));
            EXPECT_TRUE(failed_with(on_expire, c.error->first, c.error->second));
        } else {
            ASSERT_TRUE(on_set) << on_set.error().display();
            EXPECT_TRUE(*on_set);
            ASSERT_TRUE(on_expire) << on_expire.error().display();
            EXPECT_TRUE(*on_expire);
        }
        EXPECT_EQ(get(*store, "k"), Bytes("v"));
    }
}

TEST_P(KvConformance, SetModesOnAbsentAndLiveEntries) {
    struct Case {
        KvSetMode mode;
        bool present;
        bool wrote;
    };
    const std::vector<Case> cases = {
        {KvSetMode::Upsert, false, true},      {KvSetMode::Upsert, true, true},
        {KvSetMode::IfNotExists, false, true}, {KvSetMode::IfNotExists, true, false},
        {KvSetMode::IfExists, false, false},   {KvSetMode::IfExists, true, true},
    };
    auto store = make_default();
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(i);
        std::string key = "k" + std::to_string(i++);
        if (c.present) {
            ASSERT_TRUE(set(*store, key, "old"));
        }
        auto r = run(store->set(key, "new", std::nullopt, c.mode));
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, c.wrote);
        std::optional<Bytes> expected = c.wrote ? std::optional<Bytes>("new")
                                                : (c.present ? std::optional<Bytes>("old") : std::nullopt);
        EXPECT_EQ(get(*store, key), expected);
    }
}

TEST_P(KvConformance, ValuesAreExactBytes) {
    auto store = make_default();
    const Bytes binary("\0\xff\x01 \0end", 8);
    ASSERT_TRUE(set(*store, "bin", binary));
    ASSERT_TRUE(set(*store, "empty", ""));
    EXPECT_EQ(get(*store, "bin"), binary);
    EXPECT_EQ(get(*store, "empty"), Bytes(""));
    EXPECT_TRUE(exists(*store, "empty"));
    EXPECT_EQ(get(*store, "missing"), std::nullopt);
    // The empty key is a key like any other.
    ASSERT_TRUE(set(*store, "", "root"));
    EXPECT_EQ(get(*store, ""), Bytes("root"));
}

TEST_P(KvConformance, MgetFollowsInputOrderWithDuplicates) {
    auto store = make_default();
    ASSERT_TRUE(set(*store, "a", "A"));
    auto r = run(store->mget({"a", "a", "b"}));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (std::vector<std::optional<Bytes>>{Bytes("A"), Bytes("A"), std::nullopt}));
    r = run(store->mget({}));
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->empty());
}

TEST_P(KvConformance, DeleteAndExists) {
    auto store = make_default();
    ASSERT_TRUE(set(*store, "k", "v"));
    EXPECT_TRUE(exists(*store, "k"));
    auto r = run(store->del("k"));
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r);
    r = run(store->del("k"));
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    EXPECT_FALSE(exists(*store, "k"));
    EXPECT_EQ(get(*store, "k"), std::nullopt);
}

TEST_P(KvConformance, IncrCountsInDecimalText) {
    auto store = make_default();
    auto r = run(store->incr("n", 5));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 5);
    EXPECT_EQ(get(*store, "n"), Bytes("5"));
    r = run(store->incr("n", -12));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, -7);
    EXPECT_EQ(get(*store, "n"), Bytes("-7"));

    // Text both stores read as the same integer.
    struct Case {
        Bytes stored;
        std::int64_t by;
        std::int64_t sum;
    };
    const std::vector<Case> accepted = {
        {" 41\n", 1, 42}, {"+41", 1, 42}, {"0041", 1, 42}, {"-41", 1, -40}, {" 12 ", 3, 15},
        {"9223372036854775806", 1, INT64_MAX}, {"-9223372036854775808", 0, INT64_MIN},
    };
    for (const auto& c : accepted) {
        SCOPED_TRACE(c.stored);
        ASSERT_TRUE(set(*store, "c", c.stored));
        auto sum = run(store->incr("c", c.by));
        ASSERT_TRUE(sum) << sum.error().display();
        EXPECT_EQ(*sum, c.sum);
        EXPECT_EQ(get(*store, "c"), std::to_string(c.sum));
    }

    const std::vector<Bytes> not_integers = {"abc", "41.0", "", "+", "-", "1e3", "4 1", Bytes("\xff\xfe", 2),
                                             Bytes("4\0" "1", 3)};
    for (const auto& text : not_integers) {
        SCOPED_TRACE(text);
        ASSERT_TRUE(set(*store, "bad", text));
        EXPECT_TRUE(failed_with(run(store->incr("bad", 1)), Error::Kind::Invalid, "value is not an integer"));
        EXPECT_EQ(get(*store, "bad"), text);
    }

    const std::vector<std::pair<Bytes, std::int64_t>> overflows = {
        {"9223372036854775807", 1}, {"-9223372036854775808", -1}, {"1", INT64_MAX}};
    for (const auto& [text, by] : overflows) {
        SCOPED_TRACE(text);
        ASSERT_TRUE(set(*store, "big", text));
        EXPECT_TRUE(failed_with(run(store->incr("big", by)), Error::Kind::Limit, "counter overflow (exceeds i64)"));
        EXPECT_EQ(get(*store, "big"), text);
    }
}

TEST_P(KvConformance, ExpireOnlyLiveEntries) {
    auto store = make_default();
    ASSERT_TRUE(set(*store, "k", "v"));
    auto r = run(store->expire("k", Duration::seconds(100)));
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r);
    r = run(store->expire("missing", Duration::seconds(100)));
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    EXPECT_FALSE(exists(*store, "missing"));
}

TEST_P(KvConformance, CasComparesWholeValues) {
    auto store = make_default();
    struct Step {
        std::optional<Bytes> old_value;
        Bytes new_value;
        bool wrote;
        Bytes after;
    };
    const std::vector<Step> steps = {
        {std::nullopt, "one", true, "one"},   // absent: written
        {std::nullopt, "two", false, "one"},  // live: not written
        {Bytes("on"), "two", false, "one"},   // a prefix is not equal
        {Bytes("one!"), "two", false, "one"},
        {Bytes("ONE"), "two", false, "one"},
        {Bytes("one"), "two", true, "two"},
        {Bytes("two"), Bytes("\0", 1), true, Bytes("\0", 1)},
    };
    int i = 0;
    for (const auto& s : steps) {
        SCOPED_TRACE(i++);
        auto r = run(store->cas("k", s.old_value, s.new_value));
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, s.wrote);
        EXPECT_EQ(get(*store, "k"), s.after);
    }
    // Expecting a value on an absent key never writes.
    auto r = run(store->cas("absent", Bytes(""), "x"));
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    EXPECT_FALSE(exists(*store, "absent"));
}

TEST_P(KvConformance, ScanPagesInByteOrderWithKeysetCursor) {
    const std::string ns = "kvc" + random_namespace(9);
    auto store = make(ns);
    for (const char* k : {"c", "a", "b"}) ASSERT_TRUE(set(*store, k, "v"));

    auto page = scan(*store, "", std::nullopt, 2);
    EXPECT_EQ(page.keys, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(page.cursor, ns + ":b");
    page = scan(*store, "", page.cursor, 2);
    EXPECT_EQ(page.keys, (std::vector<std::string>{"c"}));
    EXPECT_EQ(page.cursor, std::nullopt);

    // A full page that ends with the last match still carries a cursor.
    page = scan(*store, "", std::nullopt, 3);
    EXPECT_EQ(page.keys.size(), 3u);
    ASSERT_EQ(page.cursor, ns + ":c");
    page = scan(*store, "", page.cursor, 3);
    EXPECT_TRUE(page.keys.empty());
    EXPECT_EQ(page.cursor, std::nullopt);

    // Limit 0 means 1.
    page = scan(*store, "", std::nullopt, 0);
    EXPECT_EQ(page.keys, (std::vector<std::string>{"a"}));
    EXPECT_EQ(page.cursor, ns + ":a");

    // Limits above the maximum are clamped, not refused.
    page = scan(*store, "", std::nullopt, 20'000);
    EXPECT_EQ(page.keys.size(), 3u);
    EXPECT_EQ(page.cursor, std::nullopt);
}

TEST_P(KvConformance, ScanOrdersBytesUnsignedAndPrefixesFirst) {
    auto store = make_default();
    const std::vector<std::string> keys = {"b", "ab", "a", "\xc3\xa9", "Z", "a\x01", "~"};
    for (const auto& k : keys) ASSERT_TRUE(set(*store, k, "v"));
    auto page = scan(*store, "", std::nullopt, 100);
    EXPECT_EQ(page.keys, (std::vector<std::string>{"Z", "a", "a\x01", "ab", "b", "~", "\xc3\xa9"}));
    page = scan(*store, "a", std::nullopt, 100);
    EXPECT_EQ(page.keys, (std::vector<std::string>{"a", "a\x01", "ab"}));
}

TEST_P(KvConformance, ScanPrefixCharactersAreLiteral) {
    auto store = make_default();
    for (const char* k : {"a%b", "axb", "a_b", "ayb", "a\\b", "a\\\\c", "abc"}) ASSERT_TRUE(set(*store, k, "v"));
    struct Case {
        std::string prefix;
        std::vector<std::string> keys;
    };
    const std::vector<Case> cases = {
        {"a%", {"a%b"}},
        {"a_", {"a_b"}},
        {"a\\", {"a\\\\c", "a\\b"}},
        {"a\\b", {"a\\b"}},
        {"a\\\\", {"a\\\\c"}},
        {"%", {}},
        {"_", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prefix);
        EXPECT_EQ(scan(*store, c.prefix, std::nullopt, 100).keys, c.keys);
    }
}

TEST_P(KvConformance, ScanCursorIsOpaqueText) {
    const std::string ns = "kvc" + random_namespace(9);
    auto store = make(ns);
    for (const char* k : {"a", "b", "c"}) ASSERT_TRUE(set(*store, k, "v"));
    // Compared with stored keys unchanged: a bare key sorts before every "ns:" key...
    EXPECT_EQ(scan(*store, "", "b", 10).keys.size(), 3u);
    // ...and a stored key in the middle starts after it.
    EXPECT_EQ(scan(*store, "", ns + ":a", 10).keys, (std::vector<std::string>{"b", "c"}));
    EXPECT_TRUE(scan(*store, "", ns + ":zzz", 10).keys.empty());
    EXPECT_EQ(scan(*store, "", "", 10).keys.size(), 3u);
}

TEST_P(KvConformance, EmptyNamespaceReturnsStoredKeysWhole) {
    const std::string unique = "kvc" + random_namespace(9);
    auto store = make("");
    ASSERT_TRUE(set(*store, unique + ":x", "v"));
    ASSERT_TRUE(set(*store, unique + ":y", "v"));
    auto page = scan(*store, unique + ":", std::nullopt, 1);
    EXPECT_EQ(page.keys, (std::vector<std::string>{unique + ":x"}));
    EXPECT_EQ(page.cursor, unique + ":x");
    page = scan(*store, unique + ":", page.cursor, 1);
    EXPECT_EQ(page.keys, (std::vector<std::string>{unique + ":y"}));
    for (const char* k : {":x", ":y"}) EXPECT_TRUE(run(store->del(unique + k)).has_value());
}

// The one test that lets time pass: every rule about expired entries, and the
// expiries that writes keep, replace or drop, checked after a single wait.
// On a real clock the writes before the wait must land within the
// one-second TTL, and the read of "rounded" within its second; a round in
// which the machine fell behind runs again on a fresh store.
TEST_P(KvConformance, ExpiredEntriesBehaveAsAbsent) {
    const Duration one_second = Duration::seconds(1);
    bool in_time = false;
    auto round = [&] {
        auto store = make_default();
        Window ttl(std::chrono::milliseconds(1000));
        for (const char* k : {"get", "exists", "del", "expire", "if_not_exists", "if_exists", "incr_expired",
                              "cas_absent", "cas_equal", "scan", "mget", "incr_keeps", "upsert_drops", "cas_drops",
                              "expire_replaces"})
            ASSERT_TRUE(set(*store, k, "1", one_second));
        Window rounded(std::chrono::milliseconds(1000));
        ASSERT_TRUE(set(*store, "rounded", "1", Duration::millis(400)));  // rounded up to a whole second
        ASSERT_TRUE(set(*store, "forever", "1"));

        auto n = run(store->incr("incr_keeps", 1));
        ASSERT_TRUE(set(*store, "upsert_drops", "2"));
        auto w = run(store->cas("cas_drops", Bytes("1"), "2"));
        auto x = run(store->expire("expire_replaces", Duration::seconds(100)));
        if (!ttl.open()) return;
        ASSERT_TRUE(n);
        EXPECT_EQ(*n, 2);
        ASSERT_TRUE(w && *w);
        ASSERT_TRUE(x && *x);

        advance(Duration::millis(600));
        auto kept = get(*store, "rounded");
        if (!rounded.open()) return;
        in_time = true;
        EXPECT_EQ(kept, Bytes("1"));
        advance(Duration::millis(700));

        EXPECT_EQ(get(*store, "get"), std::nullopt);
        EXPECT_FALSE(exists(*store, "exists"));
        auto r = run(store->del("del"));
        ASSERT_TRUE(r);
        EXPECT_FALSE(*r);
        r = run(store->expire("expire", Duration::seconds(100)));
        ASSERT_TRUE(r);
        EXPECT_FALSE(*r);
        EXPECT_FALSE(exists(*store, "expire"));  // not revived
        EXPECT_EQ(get(*store, "rounded"), std::nullopt);
        EXPECT_EQ(get(*store, "incr_keeps"), std::nullopt);

        EXPECT_TRUE(set(*store, "if_not_exists", "new", std::nullopt, KvSetMode::IfNotExists));
        EXPECT_EQ(get(*store, "if_not_exists"), Bytes("new"));
        EXPECT_FALSE(set(*store, "if_exists", "new", std::nullopt, KvSetMode::IfExists));
        EXPECT_EQ(get(*store, "if_exists"), std::nullopt);

        n = run(store->incr("incr_expired", 7));
        ASSERT_TRUE(n);
        EXPECT_EQ(*n, 7);

        w = run(store->cas("cas_absent", std::nullopt, "new"));
        ASSERT_TRUE(w);
        EXPECT_TRUE(*w);
        w = run(store->cas("cas_equal", Bytes("1"), "new"));
        ASSERT_TRUE(w);
        EXPECT_FALSE(*w);

        auto m = run(store->mget({"mget", "forever"}));
        ASSERT_TRUE(m);
        EXPECT_EQ(*m, (std::vector<std::optional<Bytes>>{std::nullopt, Bytes("1")}));
        auto page = scan(*store, "", std::nullopt, 100);
        EXPECT_EQ(page.keys, (std::vector<std::string>{"cas_absent", "cas_drops", "expire_replaces", "forever",
                                                       "if_not_exists", "incr_expired", "upsert_drops"}));
        EXPECT_EQ(get(*store, "cas_drops"), Bytes("2"));

        // What the writes after expiry left has no expiry; maintain removes only the expired.
        ASSERT_TRUE(run(store->maintain()).has_value());
        advance(Duration::millis(1200));
        EXPECT_EQ(scan(*store, "", std::nullopt, 100).keys, page.keys);
    };
    for (int i = 0; i < 5 && !in_time && !HasFailure(); ++i) round();
    EXPECT_TRUE(in_time || HasFailure()) << "the machine fell behind in every round";
}

}  // namespace
}  // namespace kelto::test
