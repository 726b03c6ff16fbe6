/*
 * Tests the pure rules that every blob store applies before touching storage. These cover key
 * checks, size limits on body, content type and metadata, and how the stored key, content type and
 * etag are derived. They also cover namespace prefixing and stripping, LIKE escaping, list query
 * building, selection, paging, and the metadata JSON encoding. Tables of cases go through
 * expect_cases, which compares only the error kind and message. A byte-wise LIKE matcher and a
 * map-backed list rebuild what durable stores and the memory store do, so the tests can check that
 * both agree.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "blob/blob_meta.hpp"
#include "blob/blob_rules.hpp"
#include "common/keys.hpp"

namespace kelto {
namespace {

// One table row holds what a rule returned (nullopt meaning accepted) next to the expected result.
struct ErrorCase {
    const char* name;
    std::optional<Error> got;
    std::optional<Error> want;
};

void expect_cases(const std::vector<ErrorCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // ASSERT returns from expect_cases, so a presence mismatch ends the whole table but never
        // dereferences an empty got.
        ASSERT_EQ(c.got.has_value(), c.want.has_value());
        if (c.want) {
            EXPECT_EQ(c.got->kind(), c.want->kind());
            EXPECT_EQ(c.got->message(), c.want->message());
        }
    }
}

// Concatenates unit n times; used to build multibyte keys of an exact byte length.
std::string repeat(std::string_view unit, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += unit;
    return s;
}

TEST(BlobRulesTest, KeyCheck) {
    // The key limit counts bytes, not characters: 1024 bytes pass, and 1025 is the first length
    // rejected.
    expect_cases({
        {"empty", check_blob_key(""), Error::invalid("blob key must not be empty")},
        {"one byte", check_blob_key("a"), std::nullopt},
        {"any characters", check_blob_key("a/b: c%_\\\xc3\xa9"), std::nullopt},
        {"1024 bytes", check_blob_key(std::string(1024, 'k')), std::nullopt},
        {"1025 bytes", check_blob_key(std::string(1025, 'k')), Error::limit("key is 1025 bytes; max is 1024")},
        // 512 two-byte characters are 1024 bytes; one three-byte character more is 1027.
        {"multibyte at limit", check_blob_key(repeat("\xc3\xa9", 512)), std::nullopt},
        {"multibyte over", check_blob_key(repeat("\xc3\xa9", 512) + "\xe2\x82\xac"),
         Error::limit("key is 1027 bytes; max is 1024")},
    });
}

// all_bad breaks every limit, so the error it reports reveals the order of checks: body, then
// content type, then metadata.
TEST(BlobRulesTest, ObjectLimitsInOrder) {
    auto ct = [](std::size_t n) { return PutOptions{std::string(n, 't'), {}}; };
    auto meta = [](Meta m) { return PutOptions{std::nullopt, std::move(m)}; };
    // 1000 + 1048 = 2048, because metadata size sums the byte lengths of keys and values.
    Meta at_limit{{std::string(1000, 'k'), std::string(1048, 'v')}};         // 2048
    // 1 + 1000 + 1 + 1047 = 2049, spread over two entries, so the limit applies to the sum and not
    // to each entry.
    Meta over{{"a", std::string(1000, 'v')}, {"b", std::string(1047, 'v')}};  // 2049 over two entries
    PutOptions all_bad{std::string(257, 't'), over};
    expect_cases({
        {"empty body", check_object_limits(0, {}), std::nullopt},
        {"body at cap", check_object_limits(52'428'800, {}), std::nullopt},
        {"body over", check_object_limits(52'428'801, {}),
         Error::limit("object is 52428801 bytes; max is 52428800")},
        {"content type 256", check_object_limits(1, ct(256)), std::nullopt},
        {"content type empty", check_object_limits(1, ct(0)), std::nullopt},
        {"content type 257", check_object_limits(1, ct(257)),
         Error::limit("content_type is 257 bytes; max is 256")},
        {"metadata 2048", check_object_limits(1, meta(at_limit)), std::nullopt},
        {"metadata 2049", check_object_limits(1, meta(over)), Error::limit("metadata is 2049 bytes; max is 2048")},
        {"body first", check_object_limits(52'428'801, all_bad),
         Error::limit("object is 52428801 bytes; max is 52428800")},
        {"content type before metadata", check_object_limits(1, all_bad),
         Error::limit("content_type is 257 bytes; max is 256")},
    });
    EXPECT_EQ(metadata_size({{"a", "b"}}), 2u);
    EXPECT_EQ(metadata_size({}), 0u);
    // The key's two bytes plus an empty value give 2.
    EXPECT_EQ(metadata_size({{"\xc3\xa9", ""}}), 2u);  // bytes, not characters
}

TEST(BlobRulesTest, PrepareRunsKeyCheckFirstAndDerivesTheStoredFields) {
    // An empty key with an over-large body reports the key.
    std::string huge(52'428'801, 'x');
    // The 52,428,801-byte body would also fail, but the key check runs first and its error wins.
    auto r = prepare_put("app", "", huge, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error::invalid("blob key must not be empty"));
    r = prepare_put("app", "k", huge, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "object is 52428801 bytes; max is 52428800");

    auto p = prepare_put("app", "x/1", "hello", {});
    ASSERT_TRUE(p);
    // With no options, the content type defaults to application/octet-stream and the stored key
    // becomes namespace, colon, key.
    EXPECT_EQ(*p, (PreparedPut{"app:x/1", "application/octet-stream", sha256_hex("hello")}));
    // The etag depends only on the body, not on namespace, key or content type.
    EXPECT_EQ(p->etag, prepare_put("other", "y", "hello", {PutOptions{"text/plain", {}}})->etag);

    // An empty namespace means the stored key has no prefix and no colon.
    auto empty = prepare_put("", "x/1", "", PutOptions{"", {}});
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->stored_key, "x/1");
    EXPECT_EQ(empty->content_type, "");  // given empty stays empty
    EXPECT_EQ(empty->etag, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

    EXPECT_EQ(*prepare_lookup("app", "x/1"), "app:x/1");
    EXPECT_EQ(*prepare_lookup("", "x/1"), "x/1");
    // A lookup applies the same key check as put, so over-long keys fail with kind Limit.
    EXPECT_EQ(prepare_lookup("app", std::string(1025, 'k')).error().kind(), Error::Kind::Limit);
}

TEST(BlobRulesTest, NamespaceAddAndStrip) {
    EXPECT_EQ(blob_namespaced_key("app", "x/1"), "app:x/1");
    EXPECT_EQ(blob_namespaced_key("", "x/1"), "x/1");
    // An empty key still gets the separator.
    EXPECT_EQ(blob_namespaced_key("app", ""), "app:");
    EXPECT_EQ(blob_strip_namespace("app", "app:x/1"), "x/1");
    EXPECT_EQ(blob_strip_namespace("app", "app:a:b"), "a:b");
    // Stripping needs the whole "app:" prefix, so "apple:x" is not cut to "le:x".
    EXPECT_EQ(blob_strip_namespace("app", "apple:x"), "apple:x");
    // A key from another namespace comes back unchanged.
    EXPECT_EQ(blob_strip_namespace("app", "prod:x"), "prod:x");
    EXPECT_EQ(blob_strip_namespace("", "prod:x"), "prod:x");
}

TEST(BlobRulesTest, LikePatternEscapes) {
    struct Case { std::string in, out; };
    for (const auto& c : std::vector<Case>{
             {"", ""}, {"plain/x y", "plain/x y"}, {"a_", "a\\_"}, {"100%", "100\\%"},
             {"a\\b", "a\\\\b"}, {"%_\\", "\\%\\_\\\\"}, {"\xc3\xa9", "\xc3\xa9"}}) {
        // Percent, underscore and backslash each get a backslash in front; every other byte passes
        // through.
        EXPECT_EQ(blob_like_pattern(c.in), c.out) << c.in;
    }
}

// A byte-wise LIKE with '\' as escape, as PostgreSQL applies it to ASCII text.
bool like_matches(std::string_view text, std::string_view pattern) {
    // Recursive: '%' tries every split of the text, '_' consumes one byte, and '\' makes the next
    // pattern byte literal.
    if (pattern.empty()) return text.empty();
    char p = pattern[0];
    if (p == '%') {
        // i runs up to text.size() inclusive so that '%' can also match an empty remainder.
        for (std::size_t i = 0; i <= text.size(); ++i)
            if (like_matches(text.substr(i), pattern.substr(1))) return true;
        return false;
    }
    if (text.empty()) return false;
    if (p == '_') return like_matches(text.substr(1), pattern.substr(1));
    if (p == '\\') {
        // A lone trailing backslash matches nothing.
        if (pattern.size() < 2) return false;
        p = pattern[1];
        // Drops the escape so that the shared comparison below consumes the escaped byte as a
        // literal.
        pattern.remove_prefix(1);
    }
    return text[0] == p && like_matches(text.substr(1), pattern.substr(1));
}

TEST(BlobRulesTest, LikePatternSelectsExactlyThePrefixedKeys) {
    // The durable stores select with LIKE, the memory store with a prefix test:
    // both must agree, especially on the LIKE metacharacters.
    std::mt19937 rng(20261212);
    // The fixed seed keeps the 5000 cases reproducible; the alphabet mixes plain letters with the
    // LIKE metacharacters, the escape and the namespace separator.
    const std::string alphabet = "ab%_\\:";
    auto word = [&](std::size_t max) {
        std::string s(rng() % (max + 1), ' ');
        for (auto& c : s) c = alphabet[rng() % alphabet.size()];
        return s;
    };
    for (int i = 0; i < 5000; ++i) {
        // Every third case uses the empty namespace.
        std::string ns = (i % 3 == 0) ? "" : "n";
        auto q = prepare_list(ns, word(3), std::nullopt, 10);
        std::string stored = word(6);
        // Odd i prepends the namespaced prefix, so about half the keys should be selected; even i
        // leaves the key random.
        if (i % 2) stored = q.namespaced_prefix + stored;
        ASSERT_EQ(like_matches(stored, q.like_pattern), list_selects(q, stored))
            << "prefix " << q.namespaced_prefix << " key " << stored;
    }
    // An unescaped '_' would let LIKE accept "ab"; both sides reject it.
    auto q = prepare_list("", "a_", std::nullopt, 10);
    EXPECT_FALSE(list_selects(q, "ab"));
    EXPECT_FALSE(like_matches("ab", q.like_pattern));
    EXPECT_TRUE(list_selects(q, "a_b"));
}

TEST(BlobRulesTest, ListQueryClampAndSelection) {
    struct Case { std::uint32_t in, out; };
    // Limit 0 becomes 1, and anything above 1000, up to UINT32_MAX, becomes 1000.
    for (auto c : std::vector<Case>{{0, 1}, {1, 1}, {999, 999}, {1000, 1000}, {1001, 1000}, {5000, 1000},
                                    {UINT32_MAX, 1000}})
        EXPECT_EQ(clamp_list_limit(c.in), c.out) << c.in;

    auto q = prepare_list("app", "", std::nullopt, 0);
    // Fields in order: clamped limit, namespaced prefix, LIKE pattern, cursor.
    EXPECT_EQ(q, (ListQuery{1, "app:", "app:%", std::nullopt}));
    q = prepare_list("", "", std::string("b"), 5000);
    EXPECT_EQ(q, (ListQuery{1000, "", "%", "b"}));
    EXPECT_TRUE(list_selects(q, "c"));
    EXPECT_FALSE(list_selects(q, "b"));  // strictly after the cursor
    EXPECT_FALSE(list_selects(q, "a"));
    EXPECT_TRUE(list_selects(q, "\xc3\xa9"));  // bytes compare unsigned: 0xC3 sorts after 'b'

    // The cursor is a stored key: passing the reported key (without namespace) skips everything.
    q = prepare_list("app", "x/", std::string("x/1"), 10);
    // "app:x/2" sorts before "x/1" because 'a' < 'x', so nothing lies strictly after the
    // unprefixed cursor.
    EXPECT_FALSE(list_selects(q, "app:x/2"));
}

// A list over an ordered map of stored keys, built only from the shared rules:
// the shape every store's list takes.
BlobListPage list_over(const std::map<std::string, BlobInfo>& objects, std::string_view ns, std::string prefix,
                       std::optional<std::string> cursor, std::uint32_t limit) {
    // std::map iterates stored keys in byte order, so the selection arrives sorted, which the
    // strictly-after cursor rule needs to page without gaps.
    auto q = prepare_list(ns, prefix, std::move(cursor), limit);
    std::vector<SelectedBlob> selected;
    for (const auto& [stored, info] : objects)
        if (list_selects(q, stored)) selected.push_back({stored, info});
    // Passes the clamped limit, so the page never holds more than q.limit items.
    return make_list_page(ns, q.limit, std::move(selected));
}

std::vector<std::string> keys_of(const BlobListPage& page) {
    std::vector<std::string> out;
    for (const auto& i : page.items) out.push_back(i.key);
    return out;
}

TEST(BlobRulesTest, ListPagesWithNamespaceAndCursor) {
    std::map<std::string, BlobInfo> objects;
    BlobInfo info;
    // This key is never read back: page items take their key from the map key, minus the
    // namespace.
    info.key = "ignored";
    info.size = 3;
    // Five keys in two namespaces and none; only the three "app:" keys are visible under "app".
    for (auto k : {"app:x/1", "app:x/2", "app:y/1", "prod:x/9", "x/0"}) objects[k] = info;

    auto page = list_over(objects, "app", "x/", std::nullopt, 2);
    EXPECT_EQ(keys_of(page), (std::vector<std::string>{"x/1", "x/2"}));
    // A full page (2 of limit 2) gets a cursor, which is the stored key of the last item,
    // namespace included.
    EXPECT_EQ(page.cursor, "app:x/2");
    EXPECT_EQ(page.items[0].size, 3u);
    page = list_over(objects, "app", "x/", page.cursor, 2);
    // Nothing under "app:x/" follows "app:x/2", so the page is empty and has no cursor.
    EXPECT_TRUE(page.items.empty());
    EXPECT_EQ(page.cursor, std::nullopt);

    // Fewer than the limit: no cursor.
    page = list_over(objects, "app", "", std::nullopt, 10);
    EXPECT_EQ(keys_of(page), (std::vector<std::string>{"x/1", "x/2", "y/1"}));
    EXPECT_EQ(page.cursor, std::nullopt);

    // An empty namespace sees everything, under full stored keys.
    page = list_over(objects, "", "", std::nullopt, 0);
    // Limit 0 clamps to 1, so there is one item plus a cursor.
    EXPECT_EQ(keys_of(page), (std::vector<std::string>{"app:x/1"}));
    EXPECT_EQ(page.cursor, "app:x/1");
    page = list_over(objects, "", "", page.cursor, 1000);
    // "x/0" has no namespace and sorts last because 'x' comes after 'p'.
    EXPECT_EQ(keys_of(page), (std::vector<std::string>{"app:x/2", "app:y/1", "prod:x/9", "x/0"}));

    // make_list_page cuts an over-long selection and still follows it for the cursor.
    std::vector<SelectedBlob> sel{{"app:a", {}}, {"app:b", {}}, {"app:c", {}}};
    // Three entries are selected with limit 2, so the page holds two items and the cursor comes
    // from the second.
    page = make_list_page("app", 2, sel);
    EXPECT_EQ(keys_of(page), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(page.cursor, "app:b");
}

TEST(BlobMetaTest, JsonRoundTripAndRefusals) {
    // Unsorted keys, quote, backslash and newline escapes, multibyte text and an embedded NUL (the
    // string of length 3) must all survive the round trip.
    Meta m{{"b", "2"}, {"a", "quote \" slash \\ nl \n"}, {"\xc3\xa9", "\xe2\x82\xac"}, {"z", std::string("a\0b", 3)}};
    auto json = meta_to_json(m);
    ASSERT_TRUE(json);
    // Offset 1, right after the opening brace, shows that "a" is written first.
    EXPECT_EQ(json->find("\"a\""), 1u);  // members in byte order of keys
    auto back = meta_from_json(*json);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, m);
    EXPECT_EQ(*meta_to_json({}), "{}");
    EXPECT_EQ(*meta_from_json("{}"), Meta{});

    // Writing refuses bytes that are not valid UTF-8, whether they appear in a value or in a key.
    EXPECT_EQ(meta_to_json({{"k", "\xff"}}).error(), Error::invalid("metadata must be valid UTF-8"));
    EXPECT_EQ(meta_to_json({{"\xc0\xaf", "v"}}).error(), Error::invalid("metadata must be valid UTF-8"));
    // Reading accepts only a JSON object whose values are all strings; empty input, arrays, bare
    // strings, numbers, null, nested objects, truncated JSON and invalid UTF-8 all give Invalid.
    for (std::string_view bad : {"", "[]", "\"s\"", "{\"a\":1}", "{\"a\":null}", "{\"a\":{}}", "{", "{\"a\":\"\xff\"}"})
        EXPECT_EQ(meta_from_json(bad).error().kind(), Error::Kind::Invalid) << bad;
}

}  // namespace
}  // namespace kelto
