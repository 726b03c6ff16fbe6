/*
 * Conformance tests that every BlobStore implementation must pass, each run once per harness
 * through the BlobConformance fixture. Each test makes fresh stores on random namespaces, drives
 * their awaitable operations through run, and checks results with the fixture's put, get, head and
 * list shorthands. The checks cover key validation order, put size limits and their order,
 * attribute round-trips, absent objects, namespace isolation, byte-ordered paging with stored-key
 * cursors, literal prefix matching, and concurrent puts. Presigned links are exercised end to end
 * through Endpoint, which plays the application's side of an upload or download.
 */
#include "blob_conformance.hpp"

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "blob/presign.hpp"
#include "common/keys.hpp"

namespace kelto::test {
namespace {

// The object size cap in bytes: 50 × 1024 × 1024, the figure the "max is 52428800" and "50 MiB"
// messages below report.
constexpr std::uint64_t kMaxObject = 52'428'800;

// Reduces any Result to its error, or nullopt on success, so one table can compare operations
// whose success values differ.
template <class T>
std::optional<Error> error_of(const Result<T>& r) {
    if (r) return std::nullopt;
    return r.error();
}

// One operation that begins with the key check.
struct KeyedOp {
    // Label shown by SCOPED_TRACE when a case fails.
    const char* name;
    // Runs the operation on the given store and key and hands back its error, if any.
    std::function<std::optional<Error>(const BlobConformance&, BlobStore&, std::string)> call;
};

// Every keyed operation rejects an empty or over-long key with the same error, before any other
// check it makes.
TEST_P(BlobConformance, EveryKeyedOperationChecksTheKeyFirst) {
    const std::vector<KeyedOp> ops = {
        {"put", [](auto& t, BlobStore& s, std::string k) { return error_of(t.run(s.put(k, "v", {}))); }},
        {"get", [](auto& t, BlobStore& s, std::string k) { return error_of(t.run(s.get(k))); }},
        {"head", [](auto& t, BlobStore& s, std::string k) { return error_of(t.run(s.head(k))); }},
        {"delete", [](auto& t, BlobStore& s, std::string k) { return error_of(t.run(s.del(k))); }},
        {"presign_upload",
         [](auto& t, BlobStore& s, std::string k) {
             // Valid expiry and cap, so only the key or the secret can make it fail.
             return error_of(t.run(s.presign_upload(k, Duration::seconds(60), 10)));
         }},
        {"presign_download",
         [](auto& t, BlobStore& s, std::string k) {
             return error_of(t.run(s.presign_download(k, Duration::seconds(60))));
         }},
    };
    // No secret: the key check must come before the secret check.
    auto store = make("blc" + random_namespace(9), std::nullopt);
    // 341 three-byte characters and one byte: 1024 bytes; one more character is 1027.
    std::string longest;
    for (int i = 0; i < 341; ++i) longest += "\xE2\x82\xAC";  // U+20AC
    longest += "x";
    // Pins the arithmetic, so the boundary case stays exactly at the limit.
    ASSERT_EQ(longest.size(), 1024u);
    // The length is counted in bytes: 342 characters here make the 1027 bytes named in the error.
    const std::string too_long = longest + "\xE2\x82\xAC";
    for (const auto& op : ops) {
        SCOPED_TRACE(op.name);
        // The store has no secret, so a presign operation that checked the secret first would
        // answer Config instead of this error.
        auto empty = op.call(*this, *store, "");
        ASSERT_TRUE(empty.has_value());
        EXPECT_EQ(*empty, Error::invalid("blob key must not be empty"));
        auto over = op.call(*this, *store, too_long);
        ASSERT_TRUE(over.has_value());
        EXPECT_EQ(*over, Error::limit("key is 1027 bytes; max is 1024"));
        // Exactly 1024 bytes passes the key check, so what follows depends only on the operation.
        auto fine = op.call(*this, *store, longest);
        // The presign operations then fail on the missing secret, the others succeed.
        if (std::string_view(op.name).starts_with("presign")) {
            ASSERT_TRUE(fine.has_value());
            EXPECT_EQ(fine->kind(), Error::Kind::Config);
        } else {
            EXPECT_FALSE(fine.has_value()) << fine->display();
        }
    }
    // A key at the limit is stored and read back whole.
    put(*store, longest, "v");
    EXPECT_EQ(get(*store, longest), "v");
}

// Each case breaks two limits, and the error names the one checked first: key, then body size,
// then content type, then metadata.
TEST_P(BlobConformance, PutLimitsRunInOrderAndStoreNothing) {
    auto store = make_default();
    PutOptions big_type{std::string(257, 't'), {}};
    // Metadata counts key bytes plus value bytes: 1 + 2048 = 2049.
    PutOptions big_meta{std::nullopt, {{"k", std::string(2048, 'v')}}};  // 2049 bytes
    struct Case {
        const char* name;
        std::string key;
        std::uint64_t size;
        PutOptions options;
        Error error;
    };
    const std::vector<Case> cases = {
        {"empty key beats a large body", "", kMaxObject + 1, big_type, Error::invalid("blob key must not be empty")},
        {"body beats content type", "k", kMaxObject + 1, big_type,
         Error::limit("object is 52428801 bytes; max is 52428800")},
        {"content type beats metadata", "k", 1,
         PutOptions{std::string(257, 't'), {{"k", std::string(2048, 'v')}}},
         Error::limit("content_type is 257 bytes; max is 256")},
        {"metadata", "k", 1, big_meta, Error::limit("metadata is 2049 bytes; max is 2048")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The body is built at the case's size, so the first two cases carry 52428801 bytes.
        auto r = run(store->put(c.key, Bytes(c.size, 'b'), c.options));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }
    // None of the refused puts left an object behind.
    EXPECT_EQ(head(*store, "k"), std::nullopt);

    // Exactly at every limit is accepted.
    Meta at_limit{{"a", std::string(1000, 'v')}, {"b", std::string(1046, 'w')}};  // 2048 bytes
    // A 256-byte content type and metadata of 1 + 1000 + 1 + 1046 = 2048 bytes sit exactly at
    // their limits.
    put(*store, "k", "body", PutOptions{std::string(256, 't'), at_limit});
    auto info = head(*store, "k");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->content_type, std::string(256, 't'));
    EXPECT_EQ(info->metadata, at_limit);
}

TEST_P(BlobConformance, LargestObjectRoundTrips) {
    auto store = make_default();
    Bytes body(kMaxObject, '\0');
    // A sparse non-zero pattern, a byte every 4093, so misplaced or dropped chunks change both the
    // bytes and the hash.
    for (std::size_t i = 0; i < body.size(); i += 4093) body[i] = static_cast<char>(i * 31);
    // The entity tag is expected to be the SHA-256 hex digest of the body.
    const std::string etag = sha256_hex(body);
    put(*store, "big", body);
    auto r = run(store->get("big"));
    ASSERT_TRUE(r);
    ASSERT_TRUE(*r);
    EXPECT_TRUE(**r == body);
    auto info = head(*store, "big");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->size, kMaxObject);
    EXPECT_EQ(info->etag, etag);
}

TEST_P(BlobConformance, PutStoresEveryAttributeAndReplacesThemAll) {
    auto store = make_default();
    // Holds a NUL and a 0xff byte, so the body must be kept as binary, not as text.
    const Bytes binary("a\0b\xff\x01", 5);
    // A key with a slash and a space, plus metadata with quotes and a non-ASCII character.
    put(*store, "dir/file one.bin", binary, PutOptions{"image/png", {{"owner", "ann"}, {"note", "\"quoted\" é"}}});
    auto info = head(*store, "dir/file one.bin");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->key, "dir/file one.bin");
    EXPECT_EQ(info->size, 5u);
    EXPECT_EQ(info->content_type, "image/png");
    EXPECT_EQ(info->etag, sha256_hex(binary));
    EXPECT_EQ(info->metadata, (Meta{{"note", "\"quoted\" é"}, {"owner", "ann"}}));
    EXPECT_EQ(get(*store, "dir/file one.bin"), binary);
    const auto first_modified = info->last_modified;
    const auto now = std::chrono::system_clock::now();
    EXPECT_LE(first_modified, now);
    // last_modified lies within the minute before this check.
    EXPECT_GT(first_modified, now - std::chrono::minutes(1));

    // A replacement keeps nothing of the old object.
    put(*store, "dir/file one.bin", "");
    info = head(*store, "dir/file one.bin");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->size, 0u);
    // The type a put without one receives.
    EXPECT_EQ(info->content_type, "application/octet-stream");
    EXPECT_EQ(info->etag, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_TRUE(info->metadata.empty());
    EXPECT_GE(info->last_modified, first_modified);
    EXPECT_EQ(get(*store, "dir/file one.bin"), Bytes{});  // empty, not absent

    // An empty content type is stored as given; the same body gives the same tag.
    put(*store, "other", binary, PutOptions{std::string(), {}});
    // Unlike an omitted type, an explicitly empty one is kept and not replaced by the default.
    EXPECT_EQ(head(*store, "other")->content_type, "");
    EXPECT_EQ(head(*store, "other")->etag, sha256_hex(binary));
}

TEST_P(BlobConformance, AbsentObjectsAreNothingNotErrors) {
    auto store = make_default();
    EXPECT_EQ(get(*store, "missing"), std::nullopt);
    EXPECT_EQ(head(*store, "missing"), std::nullopt);
    auto gone = run(store->del("missing"));
    ASSERT_TRUE(gone);
    // del answers false for a missing key rather than failing.
    EXPECT_FALSE(*gone);

    put(*store, "present", "x");
    gone = run(store->del("present"));
    ASSERT_TRUE(gone);
    EXPECT_TRUE(*gone);
    EXPECT_EQ(get(*store, "present"), std::nullopt);
    // A second delete of the same key finds nothing.
    gone = run(store->del("present"));
    ASSERT_TRUE(gone);
    EXPECT_FALSE(*gone);
}

TEST_P(BlobConformance, NamespacesKeepObjectsApart) {
    const std::string a_ns = "bla" + random_namespace(8), b_ns = "blb" + random_namespace(8);
    auto a = make(a_ns), b = make(b_ns);
    put(*a, "k", "from a");
    put(*b, "k", "from b");
    EXPECT_EQ(get(*a, "k"), "from a");
    EXPECT_EQ(get(*b, "k"), "from b");
    // Deleting in one namespace leaves the same key in the other untouched.
    ASSERT_TRUE(*run(a->del("k")));
    EXPECT_EQ(get(*b, "k"), "from b");

    // Without a namespace the stored keys of a shared table are seen whole.
    if (!GetParam().shared_storage) return;
    // An empty namespace sees stored keys as "<namespace>:<key>", as the next checks show.
    auto plain = make("");
    auto page = list(*plain, b_ns + ":", std::nullopt, 10);
    ASSERT_EQ(page.items.size(), 1u);
    EXPECT_EQ(page.items[0].key, b_ns + ":k");
    EXPECT_EQ(get(*plain, b_ns + ":k"), "from b");
}

std::vector<std::string> keys_of(const BlobListPage& page) {
    std::vector<std::string> out;
    for (const auto& i : page.items) out.push_back(i.key);
    return out;
}

TEST_P(BlobConformance, ListPagesInByteOrderWithStoredKeyCursors) {
    const std::string ns = "bll" + random_namespace(8);
    auto store = make(ns);
    // Each body is its own key, so item sizes are 3 and each etag is the hash of the key.
    for (const char* k : {"x/2", "y/1", "x/1", "x/\xC3\xA9", "x/Z", "x0"}) put(*store, k, k);

    // Three keys match "x/", so a page of two is full and carries a cursor.
    auto page = list(*store, "x/", std::nullopt, 2);
    EXPECT_EQ(keys_of(page), (std::vector<std::string>{"x/1", "x/2"}));
    // The cursor is the stored, namespaced key of the page's last item.
    EXPECT_EQ(page.cursor, ns + ":x/2");
    EXPECT_EQ(page.items[1].size, 3u);
    EXPECT_EQ(page.items[1].etag, sha256_hex("x/2"));

    page = list(*store, "x/", page.cursor, 2);
    // 'Z' is byte 0x5A and é begins with 0xC3, so Z sorts first.
    EXPECT_EQ(keys_of(page), (std::vector<std::string>{"x/Z", "x/\xC3\xA9"}));  // bytes, not letters
    EXPECT_EQ(page.cursor, ns + ":x/\xC3\xA9");
    // The previous page was full, but nothing follows, so this page is empty and ends the listing.
    page = list(*store, "x/", page.cursor, 2);
    EXPECT_TRUE(page.items.empty());
    EXPECT_EQ(page.cursor, std::nullopt);

    // A short page has no cursor; limit 0 means 1; the empty prefix lists the namespace.
    page = list(*store, "y", std::nullopt, 5);
    EXPECT_EQ(keys_of(page), (std::vector<std::string>{"y/1"}));
    EXPECT_EQ(page.cursor, std::nullopt);
    // Limit 0 is treated as 1: one item, and a cursor since more remain.
    page = list(*store, "", std::nullopt, 0);
    EXPECT_EQ(keys_of(page), (std::vector<std::string>{"x/1"}));
    EXPECT_EQ(page.cursor, ns + ":x/1");
    // A limit of 5000 returns all six keys.
    EXPECT_EQ(list(*store, "", std::nullopt, 5000).items.size(), 6u);

    // The cursor is a stored key: the reported key of an item does not continue the listing.
    page = list(*store, "", std::string("x/1"), 10);
    // Every stored key begins "bll…", which sorts before "x/1", so nothing lies after this cursor.
    EXPECT_TRUE(page.items.empty());
}

TEST_P(BlobConformance, ListPrefixMatchesWildcardsLiterally) {
    auto store = make_default();
    // Keys that a prefix read as a pattern of wildcards would wrongly match.
    for (const char* k : {"a_1", "ab1", "a%2", "az2", "a\\3", "a\\\\3"}) put(*store, k, "");
    // "_" must not match the "b" of "ab1".
    EXPECT_EQ(keys_of(list(*store, "a_", std::nullopt, 10)), (std::vector<std::string>{"a_1"}));
    // "%" must not match the "z" of "az2".
    EXPECT_EQ(keys_of(list(*store, "a%", std::nullopt, 10)), (std::vector<std::string>{"a%2"}));
    // One backslash matches both backslash keys and nothing else.
    EXPECT_EQ(keys_of(list(*store, "a\\", std::nullopt, 10)), (std::vector<std::string>{"a\\3", "a\\\\3"}));
    EXPECT_EQ(list(*store, "a", std::nullopt, 10).items.size(), 6u);
}

TEST_P(BlobConformance, ConcurrentPutsOfOneKeyLeaveOneWholeObject) {
    auto store = make_default();
    constexpr int kWriters = 8;
    std::vector<std::thread> writers;
    std::set<Bytes> bodies;
    for (int i = 0; i < kWriters; ++i) {
        // Each writer's body differs in length and letter, and its content type carries that
        // letter.
        Bytes body(1000 + i, static_cast<char>('a' + i));
        bodies.insert(body);
        writers.emplace_back([this, store, body] {
            auto r = run(store->put("contended", body, PutOptions{"text/" + body.substr(0, 1), {}}));
            EXPECT_TRUE(r) << r.error().display();
        });
    }
    for (auto& w : writers) w.join();
    auto body = get(*store, "contended");
    ASSERT_TRUE(body);
    // The survivor is one writer's body in full.
    EXPECT_TRUE(bodies.contains(*body));
    auto info = head(*store, "contended");
    ASSERT_TRUE(info);
    // Size, tag and type all belong to that same writer, never to a mix of writers.
    EXPECT_EQ(info->etag, sha256_hex(*body));
    EXPECT_EQ(info->size, body->size());
    EXPECT_EQ(info->content_type, "text/" + body->substr(0, 1));
}

// What an application's endpoint does with a presigned link: parse the query,
// verify it, check the body against the link's cap, then store or read.
struct Endpoint {
    // The fixture, used only for its run.
    const BlobConformance& t;
    // The store whose signatures the endpoint checks and into which it puts or from which it gets.
    BlobStore& store;

    // Returns "stored", a refusal message, or an error's display text.
    std::string upload(const std::string& link, Bytes body) const {
        // Without a '?', find yields npos and npos + 1 wraps to 0, so the whole link is parsed.
        auto q = parse_presign_query(link.substr(link.find('?') + 1));
        if (!q) return q.error().display();
        auto genuine = t.run(store.verify_presign("PUT", q->key, q->expires_epoch, q->max_bytes, q->sig));
        if (!genuine) return genuine.error().display();
        // false means a bad signature or an expired link, as opposed to a failed check.
        if (!*genuine) return "refused: bad or expired link";
        // The cap is enforced here, by the endpoint, from the signed query.
        if (body.size() > q->max_bytes) return "refused: body over the link's cap";
        auto stored = t.run(store.put(q->key, std::move(body), {}));
        return stored ? "stored" : stored.error().display();
    }
    // Every failure or absence collapses to nullopt.
    std::optional<Bytes> download(const std::string& link) const {
        auto q = parse_presign_query(link.substr(link.find('?') + 1));
        if (!q) return std::nullopt;
        auto genuine = t.run(store.verify_presign("GET", q->key, q->expires_epoch, q->max_bytes, q->sig));
        if (!genuine || !*genuine) return std::nullopt;
        auto r = t.run(store.get(q->key));
        if (!r || !*r) return std::nullopt;
        return **r;
    }
};

TEST_P(BlobConformance, PresignedLinksEndToEnd) {
    auto store = make_default();
    auto other = make_default();  // another namespace, the same secret
    const Endpoint endpoint{*this, *store};
    const std::string key = "in/box ü.txt";

    auto up = run(store->presign_upload(key, Duration::seconds(300), 5));
    ASSERT_TRUE(up) << up.error().display();
    // The key is percent-encoded, down to '.' as %2E, after the store's base URL.
    EXPECT_TRUE(up->starts_with("/api/files?key=in%2Fbox%20%C3%BC%2Etxt&expires="));
    // Six bytes exceed the link's cap of five.
    EXPECT_EQ(endpoint.upload(*up, "123456"), "refused: body over the link's cap");
    // The refused upload stored nothing.
    EXPECT_EQ(get(*store, key), std::nullopt);
    EXPECT_EQ(endpoint.upload(*up, "12345"), "stored");

    auto down = run(store->presign_download(key, Duration::seconds(300)));
    ASSERT_TRUE(down);
    // A download link is signed with a cap of 0.
    EXPECT_NE(down->find("&max_bytes=0&sig="), std::string::npos);
    EXPECT_EQ(endpoint.download(*down), "12345");
    // Links carry no namespace: another store with the secret accepts them.
    auto q = parse_presign_query(down->substr(down->find('?') + 1));
    ASSERT_TRUE(q);
    // The method is matched without regard to case: "get" verifies a GET link.
    EXPECT_TRUE(*run(other->verify_presign("get", q->key, q->expires_epoch, q->max_bytes, q->sig)));

    // Tampered: another key, cap, method or signature.
    std::string tampered = *up;
    // Replaces the 11 characters "max_bytes=5"; the 7-byte body fits the forged cap, so only the
    // signature can refuse it.
    tampered.replace(tampered.find("max_bytes=5"), 11, "max_bytes=9");
    EXPECT_EQ(endpoint.upload(tampered, "1234567"), "refused: bad or expired link");
    // A GET link does not verify as a PUT.
    EXPECT_EQ(endpoint.upload(*down, "x"), "refused: bad or expired link");  // a download link
    std::string bad_sig = *up;
    // Flips the last signature character between '0' and '1', so it always changes.
    bad_sig.back() = bad_sig.back() == '0' ? '1' : '0';
    EXPECT_EQ(endpoint.upload(bad_sig, "x"), "refused: bad or expired link");

    // Expired: minted ten minutes ago for five minutes.
    auto stale = build_presigned_url(store->common().signing_secret, store->common().base_url, PresignMethod::Put,
                                     key, Duration::seconds(300), 5,
                                     WallClock::now() - std::chrono::minutes(10));
    // Minted ten minutes ago for five, it expired five minutes ago.
    ASSERT_TRUE(stale);
    EXPECT_EQ(endpoint.upload(*stale, "x"), "refused: bad or expired link");
    // None of the refused uploads replaced the stored body.
    EXPECT_EQ(get(*store, key), "12345");

    // The store's own refusals, with their messages.
    struct Case {
        std::optional<Error> got;
        Error want;
    };
    // Each case runs the operation and pairs its error with the one expected.
    for (const auto& c : std::vector<Case>{
             {error_of(run(store->presign_upload(key, Duration::seconds(60), kMaxObject + 1))),
              Error::limit("presign max_bytes exceeds the 50 MiB object cap")},
             {error_of(run(store->presign_upload(key, Duration::seconds(60), 0))),
              Error::invalid("presign_upload max_bytes must be positive (0 admits only empty bodies)")},
             {error_of(run(store->presign_download(key, Duration::zero()))),
              Error::invalid("presign expires must be positive")},
             {error_of(run(store->presign_download(key, Duration::from_parts(604'800, 1)))),
              Error::limit("presign expires exceeds the 7-day maximum")},
             {error_of(run(store->verify_presign("post", key, 1, 0, ""))),
              Error::invalid("presign method must be GET or PUT, got POST")},
         }) {
        ASSERT_TRUE(c.got.has_value());
        EXPECT_EQ(*c.got, c.want);
    }
    auto unsigned_store = make("blc" + random_namespace(9), std::nullopt);
    // Without a secret, verification fails with a Config error rather than answering false.
    auto no_secret = run(unsigned_store->verify_presign("GET", key, q->expires_epoch, 0, q->sig));
    ASSERT_FALSE(no_secret);
    EXPECT_EQ(no_secret.error(), Error::config("blob signing secret is not configured or is empty (set a non-empty "
                                               "blob.signing_secret in kelto.toml)"));
    // Both bounds are inclusive: exactly seven days and exactly the object cap are accepted.
    EXPECT_TRUE(run(store->presign_upload(key, Duration::seconds(604'800), kMaxObject)).has_value());
}

}  // namespace
}  // namespace kelto::test
