/*
 * Runs the conformance suite and PostgreSQL-specific tests against the database-backed store,
 * using the pool from shared_blob_db() and the shared runtime. Every fixture test draws a fresh
 * random namespace, which keeps its rows apart from other tests sharing the kelto_blobs table. The
 * tests check the row layout with raw SQL and corrupt rows directly to see how reads fail. They
 * also check that rejected calls still emit spans and counters, and that an unreachable server
 * surfaces as a retryable unavailable error.
 */
#include <gtest/gtest.h>

#include "blob/postgres_blob.hpp"
#include "blob_conformance.hpp"
#include "blob_test_support.hpp"
#include "common/keys.hpp"
#include "obs/capturing_recorder.hpp"
#include "support/backend_info.hpp"

namespace kelto::test {
namespace {

// A single harness; every store it builds uses the same pool from shared_blob_db(), so stores
// within one run share one database.
std::vector<BlobHarness> postgres_harnesses() {
    return {BlobHarness{
        "Postgres",
        [](std::string ns, std::optional<std::string> secret) -> std::shared_ptr<BlobStore> {
            return std::make_shared<PostgresBlob>(std::move(ns), std::move(secret), "/api/files",
                                                  shared_blob_db()->pool);
        },
        [] { return asio::any_io_executor(Runtime::shared().executor()); },
        /*shared_storage=*/true,
        /*on_test_server=*/true}};
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Postgres, BlobConformance, ::testing::ValuesIn(postgres_harnesses()), harness_name);
// Stops gtest from failing a binary in which BlobConformance ends up with no instantiation.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(BlobConformance);

namespace {

class PostgresBlobTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The skip comes before shared_blob_db(), so a skipped test never touches the database.
        KELTO_SKIP_WITHOUT_TEST_SERVER();
        db_ = shared_blob_db();
        // The namespace is "pgb" plus 8 random characters; stored keys take the form ns_ + ":" +
        // key, which the raw SQL below builds by hand.
        ns_ = "pgb" + random_namespace(8);
        store_ = std::make_shared<PostgresBlob>(ns_, "secret", "/api/files", db_->pool);
    }
    // Not owned; this points at the shared database object.
    test::SharedDatabase* db_ = nullptr;
    std::string ns_;
    std::shared_ptr<PostgresBlob> store_;
};

TEST_F(PostgresBlobTest, BackendReport) {
    // This store reports true in the third field, unlike the memory store, and its note is "none".
    EXPECT_EQ(describe_backend(*store_), (BackendInfo{"blob", "postgres", true, "none"}));
    EXPECT_TRUE(run_shared(store_->maintain()));
}

TEST_F(PostgresBlobTest, RowsAsStoredAndReadBack) {
    // After this put, the DO block raises an exception unless exactly this row exists, which makes
    // exec fail; size 4 is the byte length of "body".
    ASSERT_TRUE(run_shared(store_->put("k", "body", {})));
    // What the row holds: the namespaced key, {} for no metadata, the size.
    db_->db.exec("DO $$ BEGIN IF NOT EXISTS (SELECT 1 FROM kelto_blobs WHERE key = '" + ns_ +
                 ":k' AND metadata = '{}'::jsonb AND size = 4 AND data = 'body'::bytea) THEN "
                 "RAISE EXCEPTION 'row not as stored'; END IF; END $$");
    const auto first = (*run_shared(store_->head("k")))->last_modified;
    // The 5 ms pause lets the second put get a strictly later last_modified; this only works if
    // the column keeps sub-second precision.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(run_shared(store_->put("k", "body 2", {})));
    EXPECT_GT((*run_shared(store_->head("k")))->last_modified, first);

    // A negative size reads as 0; a metadata column that is not an object of
    // strings is a database error, not a crash or a silent empty map.
    db_->db.exec("UPDATE kelto_blobs SET size = -5 WHERE key = '" + ns_ + ":k'");
    // The negative size was written behind the store's back and is reported as 0 rather than
    // wrapping to a huge unsigned value.
    EXPECT_EQ((*run_shared(store_->head("k")))->size, 0u);
    // A number value where the store expects only string values.
    db_->db.exec("UPDATE kelto_blobs SET metadata = '{\"n\": 1}' WHERE key = '" + ns_ + ":k'");
    auto bad = run_shared(store_->head("k"));
    ASSERT_FALSE(bad);
    // display() prefixes the error kind, while message() alone gives "database error".
    EXPECT_EQ(bad.error().display(), "backend error: database error");
    // A malformed row does not go away on retry, so the error is not retryable.
    EXPECT_FALSE(bad.error().retryable());
    // Listing reads the same corrupt row, the only one in this namespace, and fails with the same
    // message.
    auto page = run_shared(store_->list("", std::nullopt, 10));
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error().message(), "database error");
}

TEST_F(PostgresBlobTest, SpansAndMetricsCoverRejectedCalls) {
    auto rec = std::make_shared<obs::CapturingRecorder>();
    obs::ScopedRecorder scoped(rec);
    // The empty key is rejected before any query, yet it is still counted with outcome invalid and
    // given a span.
    ASSERT_FALSE(run_shared(store_->put("", "x", {})));
    ASSERT_TRUE(run_shared(store_->put("k", "xyz", PutOptions{std::nullopt, {{"a", "b"}}})));
    ASSERT_TRUE(run_shared(store_->get("k")));
    ASSERT_TRUE(run_shared(store_->head("nope")));
    ASSERT_TRUE(run_shared(store_->list("", std::nullopt, 10)));
    EXPECT_EQ(rec->counter_total("kelto_ops_total", {{"primitive", "blob"}, {"op", "put"}, {"outcome", "invalid"}}),
              1.0);
    EXPECT_EQ(rec->counter_total("kelto_ops_total", {{"primitive", "blob"}, {"op", "put"}, {"outcome", "ok"}}), 1.0);
    // Matching here uses a subset of the labels; the single get is still counted once.
    EXPECT_EQ(rec->counter_total("kelto_ops_total", {{"op", "get"}, {"outcome", "ok"}}), 1.0);
    auto spans = rec->spans();
    // There is one span per call for the five calls, in call order.
    ASSERT_EQ(spans.size(), 5u);
    EXPECT_EQ(spans[0].target, "keltolib::blob::postgres");
    EXPECT_EQ(spans[0].name, "kelto.blob.put");
    // The span still records the hash of the rejected empty key.
    EXPECT_EQ(*spans[0].field("blob.key_hash"), obs::FieldValue(short_hash("")));
    EXPECT_EQ(*spans[0].field("outcome"), obs::FieldValue(std::string("invalid")));
    // The etag is the SHA-256 hex of the body "xyz".
    EXPECT_EQ(*spans[1].field("blob.etag"), obs::FieldValue(sha256_hex("xyz")));
    EXPECT_EQ(*spans[1].field("blob.meta_count"), obs::FieldValue(std::uint64_t{1}));
    EXPECT_EQ(*spans[2].field("blob.size_bytes"), obs::FieldValue(std::uint64_t{3}));
    // A head on a missing key succeeds, with hit set to false.
    EXPECT_EQ(*spans[3].field("blob.hit"), obs::FieldValue(false));
    EXPECT_EQ(spans[4].name, "kelto.blob.list");
    // Only "k" exists in this namespace, so the list returns one item.
    EXPECT_EQ(*spans[4].field("blob.list_returned"), obs::FieldValue(std::uint64_t{1}));
}

TEST_F(PostgresBlobTest, ServerOutageIsRetryableUnavailable) {
    // A pool on a port nothing listens on stands for a server that went away.
    PostgresBlob down(ns_, "secret", "/api/files",
                      pg::test::make_pool(pg::test::kUnreachableUrl, {.acquire_timeout = Duration::seconds(2)}));
    // The 2-second acquire timeout bounds how long this test waits on the unreachable pool.
    auto r = run_shared(down.get("k"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "backend unavailable: database temporarily unavailable");
    // Unlike the malformed-row case, an outage is retryable.
    EXPECT_TRUE(r.error().retryable());
}

}  // namespace
}  // namespace kelto::test
