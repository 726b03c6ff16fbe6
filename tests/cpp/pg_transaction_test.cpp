// The transaction guard on a real server: every way out of a transaction
// either commits or leaves nothing behind, and the connection goes back to
// the pool only when the server ended the transaction; otherwise it is closed.
#include <gtest/gtest.h>

#include <string>

#include "common/db_error.hpp"
#include "pg/row_reader.hpp"
#include "pg/transaction.hpp"
#include "support/pg_support.hpp"

namespace kelto::pg {
namespace {

using namespace std::chrono_literals;
using kelto::test::run_shared;

// A unique key per run, deferred so that a duplicate fails only at COMMIT.
constexpr const char* kTable =
    "CREATE TABLE tx_items (k int4, CONSTRAINT tx_items_k UNIQUE (k) DEFERRABLE INITIALLY DEFERRED)";
constexpr const char* kInsert = "INSERT INTO tx_items (k) VALUES ($1)";
constexpr const char* kCount = "SELECT count(*) FROM tx_items WHERE k = $1";

asio::awaitable<Status> insert(Transaction& tx, int key) { co_return done(co_await tx.query(kInsert, key)); }

asio::awaitable<Status> insert_then_refuse(Transaction& tx, int key) {
    if (auto st = co_await insert(tx, key); !st) co_return st;
    co_return Error::not_found();
}

asio::awaitable<Status> insert_then_fail_a_statement(Transaction& tx, int key) {
    if (auto st = co_await insert(tx, key); !st) co_return st;
    co_return done(co_await tx.query("SELECT 1 / 0"));
}

asio::awaitable<Status> insert_twice(Transaction& tx, int key) {
    if (auto st = co_await insert(tx, key); !st) co_return st;
    co_return co_await insert(tx, key);
}

asio::awaitable<Status> insert_then_lose_the_connection(Transaction& tx, int key) {
    if (auto st = co_await insert(tx, key); !st) co_return st;
    co_return done(co_await tx.query("SELECT pg_terminate_backend(pg_backend_pid())"));
}

struct Way {
    const char* what;
    asio::awaitable<Status> (*body)(Transaction&, int);
    bool finish;             // the body's outcome goes to finish(); else the guard is dropped
    bool ok;                 // what the way out returns
    bool committed;          // the row is there afterwards
    bool connection_reused;  // else closed
};

asio::awaitable<Status> go(std::shared_ptr<Pool> pool, Way way, int key) {
    auto tx = co_await Transaction::begin(*pool);
    if (!tx) co_return tx.error();
    Status outcome = co_await way.body(*tx, key);
    if (!way.finish) co_return outcome;  // dropped unfinished
    co_return co_await tx->finish(std::move(outcome));
}

class PgTransactionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto cfg = test::test_config("");
        db_ = kelto::test::SharedDatabase::on_test_server(cfg, /*migrate=*/false).release();
        if (db_) {
            ASSERT_TRUE(run_shared(db_->pool->execute(kTable)));
        }
    }
    static void TearDownTestSuite() {
        delete db_;
        db_ = nullptr;
    }
    void SetUp() override {
        if (!db_) GTEST_SKIP() << kelto::test::kNoTestServer;
        // A pool of its own per test, so its connections can be counted.
        PoolLimits limits;
        limits.max_connections = 2;
        pool_ = test::make_pool(db_->db.url(), limits);
    }
    static std::int64_t count(int key) { return one<std::int64_t>(run_shared(db_->pool->query(kCount, key))).value(); }

    static kelto::test::SharedDatabase* db_;
    std::shared_ptr<Pool> pool_;
};

kelto::test::SharedDatabase* PgTransactionTest::db_ = nullptr;

TEST_F(PgTransactionTest, EveryWayOutCommitsOrLeavesNothingAndPoolsOnlyAnEndedTransaction) {
    const Way ways[] = {
        {"a value commits", &insert, true, true, true, true},
        {"an error rolls back", &insert_then_refuse, true, false, false, true},
        {"a failed statement rolls back", &insert_then_fail_a_statement, true, false, false, true},
        {"a failed commit ends the transaction", &insert_twice, true, false, false, true},
        {"a lost connection is closed", &insert_then_lose_the_connection, true, false, false, false},
        {"a guard dropped unfinished closes its connection", &insert, false, true, false, false},
    };
    int key = 0;
    for (const Way& way : ways) {
        SCOPED_TRACE(way.what);
        ++key;
        Status outcome = run_shared(go(pool_, way, key));
        EXPECT_EQ(static_cast<bool>(outcome), way.ok);
        EXPECT_EQ(count(key), way.committed ? 1 : 0);
        PoolStatus status = pool_->status();
        EXPECT_EQ(status.open, way.connection_reused ? 1u : 0u);
        EXPECT_EQ(status.idle, status.open);
        // Whatever happened, the pool serves the next caller.
        EXPECT_TRUE(done(run_shared(pool_->query("SELECT 1"))));
        pool_->close();
        SetUp();
    }
}

asio::awaitable<Status> insert_then_sleep(Transaction& tx, int key) {
    if (auto st = co_await insert(tx, key); !st) co_return st;
    co_return done(co_await tx.query("SELECT pg_sleep(30)"));
}

// Starts the transaction, waits until its statement sleeps on the server,
// then cancels it; true once it has finished. One thread: the signal is
// emitted where it is bound.
asio::awaitable<bool> cancel_mid_statement(std::shared_ptr<Pool> pool, std::shared_ptr<Pool> checker, int key) {
    Way way{"cancelled", &insert_then_sleep, true, false, false, false};
    asio::cancellation_signal signal;
    bool finished = false;
    asio::co_spawn(co_await asio::this_coro::executor, kelto::test::boxed(go(pool, way, key)),
                   asio::bind_cancellation_slot(signal.slot(),
                                                [&](std::exception_ptr, std::optional<Status>) { finished = true; }));
    for (;;) {
        auto sleeping = one<std::int64_t>(co_await checker->query(
            "SELECT count(*) FROM pg_stat_activity WHERE query = 'SELECT pg_sleep(30)' AND state = 'active'"));
        if (!sleeping) co_return false;
        if (*sleeping > 0) break;
        co_await test::sleep_for(10ms);
    }
    signal.emit(asio::cancellation_type::terminal);
    while (!finished) co_await test::sleep_for(10ms);
    co_return true;
}

// Cancelled mid-statement, the transaction's connection is closed, never
// rolled back and reused, and the row never lands.
TEST_F(PgTransactionTest, CancelledMidStatementClosesTheConnection) {
    const int key = 100;
    ASSERT_TRUE(test::block_on(cancel_mid_statement(pool_, db_->pool, key)));
    EXPECT_EQ(pool_->status().open, 0u);
    EXPECT_EQ(count(key), 0);
    EXPECT_TRUE(done(run_shared(pool_->query("SELECT 1"))));
}

}  // namespace
}  // namespace kelto::pg
