#include <gtest/gtest.h>
#include <libpq-fe.h>

#include "common/db_error.hpp"
#include "kv/postgres_kv.hpp"
#include "kv_conformance.hpp"
#include "pg/migrations/runner.hpp"
#include "pg/pool.hpp"
#include "support/block_on.hpp"
#include "support/test_database.hpp"

namespace kelto {
namespace {

using test::run_shared;

std::shared_ptr<pg::Pool> open_pool(const std::string& url, DatabaseConfig cfg = {}) {
    cfg.url = url;
    auto pool = run_shared(pg::connect_pool(cfg));
    if (!pool) throw std::runtime_error(pool.error().display());
    return *pool;
}

// One migrated database shared by every PostgreSQL key-value test of this run.
struct SharedKvDatabase {
    test::TestDatabase db;
    std::shared_ptr<pg::Pool> pool;
    explicit SharedKvDatabase(const std::string& server) : db(server), pool(open_pool(db.url())) {
        auto st = run_shared(pg::run_migrations(pool));
        if (!st) throw std::runtime_error(st.error().display());
    }
};

SharedKvDatabase* shared_db() {
    static std::unique_ptr<SharedKvDatabase> db = [] {
        auto server = test::test_server_url();
        return server ? std::make_unique<SharedKvDatabase>(*server) : nullptr;
    }();
    return db.get();
}

std::vector<test::KvHarness> postgres_harnesses() {
    if (!test::test_server_url()) return {};
    return {test::KvHarness{
        "Postgres",
        [](std::string ns) { return std::make_shared<PostgresKv>(std::move(ns), shared_db()->pool); },
        {},
        [] { return asio::any_io_executor(Runtime::shared().executor()); }}};
}

}  // namespace
}  // namespace kelto

namespace kelto::test {
INSTANTIATE_TEST_SUITE_P(Postgres, KvConformance, ::testing::ValuesIn(postgres_harnesses()),
                         [](const auto& info) { return info.param.name; });
}  // namespace kelto::test

namespace kelto {
namespace {

class PostgresKvTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::test_server_url()) GTEST_SKIP() << "KELTO_TEST_PG_URL is not set";
        db_ = shared_db();
        ns_ = "pgkv" + test::random_namespace(8);
        kv_ = std::make_shared<PostgresKv>(ns_, db_->pool);
    }
    SharedKvDatabase* db_ = nullptr;
    std::string ns_;
    std::shared_ptr<PostgresKv> kv_;
};

TEST_F(PostgresKvTest, TwoClientsOnOneDatabaseSeeEachOthersWrites) {
    auto other = std::make_shared<PostgresKv>(ns_, open_pool(db_->db.url()));
    ASSERT_TRUE(*run_shared(kv_->set("shared", "from one", std::nullopt, KvSetMode::Upsert)));
    EXPECT_EQ(*run_shared(other->get("shared")), "from one");
    ASSERT_EQ(*run_shared(other->incr("n", 2)), 2);
    EXPECT_EQ(*run_shared(kv_->incr("n", 3)), 5);
}

TEST_F(PostgresKvTest, ServerReadsIntegersAndNulBytesSurvive) {
    const std::string stored = ns_ + ":";
    db_->db.exec("INSERT INTO kelto_kv (key, value) VALUES ('" + stored + "spaced', convert_to('  12 ', 'UTF8')), ('" +
                 stored + "huge', convert_to('12345678901234567890', 'UTF8')), ('" + stored +
                 "latin', '\\xff'::bytea)");
    EXPECT_EQ(*run_shared(kv_->incr("spaced", 1)), 13);
    auto huge = run_shared(kv_->incr("huge", 1));
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error().display(), "limit exceeded: counter overflow (exceeds i64)");
    auto latin = run_shared(kv_->incr("latin", 1));
    ASSERT_FALSE(latin);
    EXPECT_EQ(latin.error().display(), "invalid input: value is not an integer");

    const std::string binary("a\0b\xff", 4);
    ASSERT_TRUE(*run_shared(kv_->set("bin", binary, std::nullopt, KvSetMode::Upsert)));
    EXPECT_EQ(*run_shared(kv_->get("bin")), binary);
    EXPECT_TRUE(*run_shared(kv_->cas("bin", binary, "next")));
}

TEST_F(PostgresKvTest, SweepDeletesOnlyExpiredRows) {
    const std::string stored = ns_ + ":";
    db_->db.exec("INSERT INTO kelto_kv (key, value, expires_at) VALUES ('" + stored + "old', '', now() - interval '1 s'), ('" +
                 stored + "later', '', now() + interval '1 h'), ('" + stored + "forever', '', NULL)");
    ASSERT_TRUE(run_shared(kv_->maintain()));
    auto page = run_shared(kv_->scan("", std::nullopt, 100));
    ASSERT_TRUE(page);
    EXPECT_EQ(page->keys, (std::vector<std::string>{"forever", "later"}));
    test::TestDatabase* db = &db_->db;
    PGconn* c = PQconnectdb(db->url().c_str());
    PGresult* r = PQexec(c, ("SELECT count(*) FROM kelto_kv WHERE key = '" + stored + "old'").c_str());
    EXPECT_STREQ(PQgetvalue(r, 0, 0), "0");
    PQclear(r);
    PQfinish(c);
}

TEST_F(PostgresKvTest, StatementAndLockTimeoutsMapToTheirErrors) {
    ASSERT_TRUE(*run_shared(kv_->set("locked", "v", std::nullopt, KvSetMode::Upsert)));
    PGconn* holder = PQconnectdb(db_->db.url().c_str());
    ASSERT_EQ(PQstatus(holder), CONNECTION_OK);
    PQclear(PQexec(holder, "BEGIN"));
    PQclear(PQexec(holder, ("SELECT 1 FROM kelto_kv WHERE key = '" + ns_ + ":locked' FOR UPDATE").c_str()));

    DatabaseConfig statement_cfg;
    statement_cfg.statement_timeout = Duration::millis(300);
    statement_cfg.lock_timeout = Duration::zero();
    PostgresKv by_statement(ns_, open_pool(db_->db.url(), statement_cfg));
    auto cancelled = run_shared(by_statement.set("locked", "w", std::nullopt, KvSetMode::Upsert));
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().kind(), Error::Kind::Unavailable);  // 57014
    EXPECT_TRUE(cancelled.error().retryable());

    DatabaseConfig lock_cfg;
    lock_cfg.lock_timeout = Duration::millis(300);
    PostgresKv by_lock(ns_, open_pool(db_->db.url(), lock_cfg));
    auto refused = run_shared(by_lock.set("locked", "w", std::nullopt, KvSetMode::Upsert));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "backend error: database error");  // 55P03
    EXPECT_FALSE(refused.error().retryable());

    PQclear(PQexec(holder, "ROLLBACK"));
    PQfinish(holder);
    EXPECT_EQ(*run_shared(kv_->get("locked")), "v");
}

}  // namespace
}  // namespace kelto
