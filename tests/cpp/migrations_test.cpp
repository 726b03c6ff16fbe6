/*
 * Runs the migration runner against a real PostgreSQL server, in a fresh test database per test,
 * and skips when no server is configured. The fixture opens pools on that database and runs
 * run_migrations to completion through run_shared. q then reads single values back for the checks.
 * The tests cover a first and a repeated start, refusal of unknown or changed migrations,
 * concurrent starts, advisory lock and statement lock timeouts, rollback on failure, a
 * one-connection server and non-transactional migrations. Most of them end by checking that no
 * advisory lock is left behind.
 */
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <future>
#include <thread>

#include "common/database_config.hpp"
#include "pg/migrations/runner.hpp"
#include "pg/open_database.hpp"
#include "pg/pool.hpp"
#include "pg/row_reader.hpp"
#include "support/block_on.hpp"
#include "support/pg_support.hpp"

namespace kelto::pg {
namespace {

using kelto::test::run_shared;

class MigrationsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Returns early when no server is configured, leaving db_ empty; the derived fixture
        // checks IsSkipped for this.
        KELTO_PG_URL_OR_SKIP(server);
        db_.emplace(server);
    }
    // Each call opens a new pool with up to size connections and a 10 s acquire timeout. On
    // failure it records a non-fatal test failure and returns nullptr.
    std::shared_ptr<Pool> pool(std::uint32_t size = 4) {
        DatabaseConfig cfg;
        cfg.url = db_->url();
        cfg.max_connections = size;
        cfg.acquire_timeout = Duration::seconds(10);
        auto p = run_shared(connect_pool(cfg));
        EXPECT_TRUE(p) << p.error().display();
        return p ? *p : nullptr;
    }
    Status migrate(std::shared_ptr<Pool> p, MigrationLockSettings s = {}) {
        return run_shared(run_migrations(std::move(p), s));
    }
    // One value from a query run inside the test database; "" for NULL or no row.
    std::string q(const std::string& sql) { return db_->value(sql).value_or(""); }
    // Counts only advisory locks in this test's database, so other databases on the same server do
    // not affect the result.
    std::string advisory_locks() { return q("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND database = (SELECT oid FROM pg_database WHERE datname = current_database())"); }

    // Held in an optional so that nothing is created when SetUp skips.
    std::optional<kelto::test::TestDatabase> db_;
};

TEST_F(MigrationsTest, FreshDatabaseThenSecondStartAppliesNothing) {
    auto p = pool();
    ASSERT_TRUE(migrate(p));
    EXPECT_EQ(q("SELECT string_agg(version, ',' ORDER BY version) FROM kelto_system_migrations"),
              "v001_schema,v002_drop_backoff,v003_one_time_tokens,v004_rows_updated_in_place");
    for (const auto& m : embedded_migrations())
        EXPECT_EQ(q("SELECT checksum FROM kelto_system_migrations WHERE version = '" + m.version + "'"), m.checksum());
    EXPECT_EQ(q("SELECT count(*) FROM information_schema.columns WHERE column_name = 'backoff'"), "0");
    EXPECT_EQ(q("SELECT to_regclass('kelto_auth_tokens') IS NOT NULL"), "t");

    // An unchanged max(applied_at) after the second run shows that no migration was applied again.
    auto applied_at = q("SELECT max(applied_at)::text FROM kelto_system_migrations");
    ASSERT_TRUE(migrate(p));
    EXPECT_EQ(q("SELECT max(applied_at)::text FROM kelto_system_migrations"), applied_at);
    EXPECT_EQ(advisory_locks(), "0");

    // The schema's own rules hold.
    EXPECT_THROW(db_->exec("INSERT INTO kelto_jobs (queue, payload, status, max_attempts) VALUES ('q', '', 'paused', 1)"),
                 std::runtime_error);
    // Like the jobs row above, this schedules row is refused by the schema, and exec reports that
    // as std::runtime_error.
    EXPECT_THROW(db_->exec("INSERT INTO kelto_schedules (name, kind, target_queue, payload, next_run) "
                           "VALUES ('n', 'once', 'q', '', now())"),
                 std::runtime_error);
    db_->exec("INSERT INTO kelto_kv (key, value) VALUES ('b', ''), ('B', ''), ('a', '')");
    // 'B' is byte 0x42 and 'a' is 0x61, so byte order puts "B" first, where a linguistic sort
    // would not.
    EXPECT_EQ(q("SELECT string_agg(key, '' ORDER BY key) FROM kelto_kv"), "Bab");  // byte order
}

TEST_F(MigrationsTest, UnknownVersionAndChangedChecksumStopStartUp) {
    auto p = pool();
    ASSERT_TRUE(migrate(p));

    // A recorded version that the embedded list does not contain must stop start-up.
    db_->exec("INSERT INTO kelto_system_migrations (version, checksum) VALUES ('v999_future', 'x')");
    auto unknown = migrate(p);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().display(),
              "configuration error: database has migration(s) this binary does not know about: [v999_future]. "
              "Refusing to start. The schema is ahead of this binary; deploy the latest version.");
    EXPECT_EQ(advisory_locks(), "0");
    // The extra row is removed so that the checksum case below runs on its own.
    db_->exec("DELETE FROM kelto_system_migrations WHERE version = 'v999_future'");

    const auto v001 = embedded_migrations()[0];
    std::string tampered = v001.checksum();
    // The first character becomes 'B' if it was 'A' and 'A' otherwise, so the tampered checksum
    // always differs from the real one.
    tampered[0] = tampered[0] == 'A' ? 'B' : 'A';
    db_->exec("UPDATE kelto_system_migrations SET checksum = '" + tampered + "' WHERE version = 'v001_schema'");
    auto changed = migrate(p);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().display(),
              "configuration error: migration 'v001_schema' has changed since it was applied (recorded " + tampered +
                  ", now " + v001.checksum() +
                  "). Migrations are immutable once applied. Revert the file or add a new migration.");
    EXPECT_EQ(advisory_locks(), "0");
}

// Two separate pools migrate at the same time. Four rows afterwards means each migration was
// recorded exactly once.
TEST_F(MigrationsTest, ConcurrentStartsBothSucceed) {
    auto a = pool(), b = pool();
    Status ra = ok(), rb = ok();
    // Each thread writes its result by reference, and the joins come before either result is read.
    std::thread t1([&] { ra = migrate(a); });
    std::thread t2([&] { rb = migrate(b); });
    t1.join();
    t2.join();
    EXPECT_TRUE(ra) << ra.error().display();
    EXPECT_TRUE(rb) << rb.error().display();
    EXPECT_EQ(q("SELECT count(*) FROM kelto_system_migrations"), "4");
    EXPECT_EQ(advisory_locks(), "0");
}

// The rate limiter rewrites updated_at on every check and sessions their
// idle_deadline on every validation: no index may hold those columns, or no
// such write can stay on its row's page, and every page keeps room for them.
TEST_F(MigrationsTest, RowsRewrittenByEveryCallCanBeUpdatedInPlace) {
    ASSERT_TRUE(migrate(pool()));
    struct Rewritten {
        const char* table;
        const char* column;
        const char* options;
    };
    for (const auto& [table, column, options] : {Rewritten{"kelto_ratelimit", "updated_at", "fillfactor=50"},
                                                 Rewritten{"kelto_sessions", "idle_deadline", "fillfactor=80"}}) {
        SCOPED_TRACE(table);
        // Counts indexes on the table whose key columns include this column; there must be none.
        EXPECT_EQ(q(std::string("SELECT count(*) FROM pg_index AS i JOIN pg_attribute AS a ON a.attrelid = i.indrelid "
                                "AND a.attnum = ANY (i.indkey) WHERE i.indrelid = '") +
                    table + "'::regclass AND a.attname = '" + column + "'"),
                  "0");
        // The table's storage options, joined with commas, must be exactly this fillfactor
        // setting.
        EXPECT_EQ(q(std::string("SELECT array_to_string(reloptions, ',') FROM pg_class WHERE oid = '") + table +
                    "'::regclass"),
                  options);
    }
}

TEST_F(MigrationsTest, LockHeldElsewhereTimesOut) {
    // A raw libpq session outside the pool takes the migration advisory lock and keeps it until
    // PQfinish.
    PGconn* holder = PQconnectdb(db_->url().c_str());
    ASSERT_EQ(PQstatus(holder), CONNECTION_OK);
    PQclear(PQexec(holder, ("SELECT pg_advisory_lock(" + std::to_string(kMigrationLockKey) + ")").c_str()));
    // The runner gets 1 s in all to obtain the advisory lock, and must fail while the holder still
    // has it.
    auto st = migrate(pool(), MigrationLockSettings{Duration::seconds(1), Duration::millis(200)});
    // Closing the holder's session ends its session-level advisory lock.
    PQfinish(holder);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().display(),
              "configuration error: timed out after 1s waiting for the migration advisory lock, another node is "
              "migrating or stalled holding it");
    // The migrations table was never created, which shows the runner waits for the lock before any
    // DDL.
    EXPECT_EQ(q("SELECT to_regclass('kelto_system_migrations') IS NULL"), "t");  // nothing touched
}

// A database one migration behind (v004 not applied yet) whose rate-limit
// rows an older process holds in a transaction, as its purge would: the
// migration's DROP INDEX needs the table to itself.
class MigrationBehindAHeldTableTest : public MigrationsTest {
protected:
    // After a full migration, the state from before v004 is rebuilt: the two indexes and default
    // fillfactor are restored and v004's row is deleted. Two rate-limit rows are added, and
    // holder_ keeps them locked in an open transaction.
    void SetUp() override {
        MigrationsTest::SetUp();
        // If the base SetUp skipped, no database exists to prepare.
        if (IsSkipped()) return;
        ASSERT_TRUE(migrate(pool()));
        db_->exec("CREATE INDEX kelto_ratelimit_updated_idx ON kelto_ratelimit (updated_at); "
                  "CREATE INDEX kelto_sessions_expiry_idx ON kelto_sessions (idle_deadline); "
                  "ALTER TABLE kelto_ratelimit RESET (fillfactor); ALTER TABLE kelto_sessions RESET (fillfactor); "
                  "DELETE FROM kelto_system_migrations WHERE version = 'v004_rows_updated_in_place'; "
                  "INSERT INTO kelto_ratelimit (bucket, subject) VALUES ('old', 'a'), ('old', 'b')");
        holder_ = PQconnectdb(db_->url().c_str());
        ASSERT_EQ(PQstatus(holder_), CONNECTION_OK);
        PQclear(PQexec(holder_, "BEGIN"));
        // FOR UPDATE takes row locks and a table lock, which conflict with the ACCESS EXCLUSIVE
        // lock that DROP INDEX needs.
        PGresult* r = PQexec(holder_, "SELECT 1 FROM kelto_ratelimit FOR UPDATE");
        ASSERT_EQ(PQresultStatus(r), PGRES_TUPLES_OK);
        PQclear(r);
    }
    // The transaction is rolled back before the session closes, so the migration's lock wait can
    // end.
    void TearDown() override {
        release();
        if (holder_) PQfinish(holder_);
    }
    void release() {
        if (holder_) PQclear(PQexec(holder_, "ROLLBACK"));
    }
    // A read of the table by a third session, which gives up after waiting
    // `patience` for a lock: true when it got its answer.
    bool read_within(const std::string& patience) {
        PGconn* reader = PQconnectdb(db_->url().c_str());
        // lock_timeout makes the read fail instead of waiting longer than patience for a lock.
        PQclear(PQexec(reader, ("SET lock_timeout = '" + patience + "'").c_str()));
        PGresult* r = PQexec(reader, "SELECT count(*) FROM kelto_ratelimit");
        const bool answered = PQresultStatus(r) == PGRES_TUPLES_OK;
        PQclear(r);
        PQfinish(reader);
        return answered;
    }
    // True once the migration's session waits for a lock on the server.
    bool migration_waits_for_a_lock() {
        // Matches a session in this database that is waiting on a lock while running DROP INDEX,
        // which here is the migration.
        return q("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND wait_event_type = "
                 "'Lock' AND query LIKE '%DROP INDEX%'") != "0";
    }

    PGconn* holder_ = nullptr;
};

TEST_F(MigrationBehindAHeldTableTest, WaitsForTheLockInShortTriesAndReadersGoOnMeanwhile) {
    std::promise<Status> outcome;
    auto done = outcome.get_future();
    // The migration runs on its own thread and hands its result back through the promise.
    std::thread start_up([&] { outcome.set_value(migrate(pool())); });
    // Readers keep getting through while the migration tries for its lock;
    // one that found the migration waiting waits for that one try only.
    int saw_waiting = 0;
    // Polls every 20 ms, up to 400 times (about 8 s), and stops once the migration has been seen
    // waiting three times.
    for (int i = 0; i < 400 && saw_waiting < 3; ++i) {
        if (migration_waits_for_a_lock()) {
            ++saw_waiting;
            // A read queued behind the migration's lock request would wait for as long as that
            // request lasts. Getting an answer within 2 s shows that each try is short.
            EXPECT_TRUE(read_within("2s")) << "a reader waited behind the migration";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_GE(saw_waiting, 3);
    EXPECT_TRUE(read_within("2s"));
    // A zero wait that times out shows the start-up is still trying and has not already failed.
    EXPECT_EQ(done.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout) << "start-up gave up";

    release();  // the older process lets go: the start-up succeeds
    start_up.join();
    Status st = done.get();
    ASSERT_TRUE(st) << st.error().display();
    EXPECT_EQ(q("SELECT count(*) FROM kelto_system_migrations"), "4");
    // v004 dropped the index once the table was free.
    EXPECT_EQ(q("SELECT to_regclass('kelto_ratelimit_updated_idx') IS NULL"), "t");
    EXPECT_EQ(advisory_locks(), "0");
}

TEST_F(MigrationBehindAHeldTableTest, GivesUpWithAClearErrorOnceItsTimeIsUp) {
    MigrationLockSettings settings;
    // Only the statement lock wait is limited, to 1 s, while the holder keeps the table.
    settings.statement_lock_limit = Duration::seconds(1);
    auto st = migrate(pool(), settings);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind(), Error::Kind::Config);
    // rfind(..., 0) == 0 tests the prefix only, since the end of the message can vary.
    EXPECT_EQ(st.error().message().rfind("migration 'v004_rows_updated_in_place' failed: timed out after 1s waiting "
                                         "for a lock its statements need, which another session holds (",
                                         0),
              0u)
        << st.error().message();
    // The index still exists and v004 is not recorded, so v004's transaction was rolled back as a
    // whole.
    EXPECT_EQ(q("SELECT to_regclass('kelto_ratelimit_updated_idx') IS NOT NULL"), "t");  // rolled back
    EXPECT_EQ(q("SELECT count(*) FROM kelto_system_migrations"), "3");
    EXPECT_EQ(advisory_locks(), "0");
}

TEST_F(MigrationsTest, FailedMigrationRollsBackAndUnlocks) {
    auto p = pool();
    // A view where v003 creates its table: the table is skipped, its index fails.
    db_->exec("CREATE VIEW kelto_auth_tokens AS SELECT now() AS expires_at");
    auto st = migrate(p);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind(), Error::Kind::Config);
    EXPECT_EQ(st.error().message().rfind("migration 'v003_one_time_tokens' failed: ", 0), 0u) << st.error().message();
    EXPECT_EQ(q("SELECT string_agg(version, ',' ORDER BY version) FROM kelto_system_migrations"),
              "v001_schema,v002_drop_backoff");
    // The index from v003 is absent, which shows v003 left nothing behind.
    EXPECT_EQ(q("SELECT to_regclass('kelto_auth_tokens_expiry_idx') IS NULL"), "t");
    EXPECT_EQ(advisory_locks(), "0");
}

// A server that lets the client open one connection only (its role's cap,
// as a server with one free slot would): the run needs no second one, so
// start-up migrates instead of waiting out the acquire timeout for itself.
TEST_F(MigrationsTest, MigratesOnTheOneConnectionTheServerAllows) {
    KELTO_PG_URL_OR_SKIP(server);
    // The role may hold one connection, and work_in lets it use the new database.
    kelto::test::CappedRole role(server, 1);
    kelto::test::TestDatabase db(server);
    role.work_in(db);
    DatabaseConfig cfg;
    cfg.url = role.url_of(db.url());
    // The pool may open four connections, but the server allows only one.
    cfg.max_connections = 4;
    cfg.acquire_timeout = Duration::seconds(10);
    auto p = run_shared(connect_pool(cfg));
    ASSERT_TRUE(p) << p.error().display();

    auto st = migrate(*p);
    ASSERT_TRUE(st) << st.error().display();
    EXPECT_EQ(db.value("SELECT string_agg(version, ',' ORDER BY version) FROM kelto_system_migrations"),
              "v001_schema,v002_drop_backoff,v003_one_time_tokens,v004_rows_updated_in_place");
    EXPECT_EQ(db.value("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND database = "
                       "(SELECT oid FROM pg_database WHERE datname = current_database())"),
              "0");
    // The run used exactly one open connection.
    EXPECT_EQ((*p)->status().open, 1u);
    ASSERT_TRUE(migrate(*p));  // a second start only checks
}

// Applies one migration on one acquired connection, without the runner's lock or checks. An error
// from acquire is returned as the Status.
asio::awaitable<Status> apply_on_a_connection(std::shared_ptr<Pool> pool, Migration m) {
    auto conn = mapped(co_await pool->acquire());
    if (!conn) co_return std::move(conn).error();
    co_return co_await apply_migration(*conn, std::move(m));
}

TEST_F(MigrationsTest, PlainMigrationKeepsEarlierStatementsAndResetsSession) {
    auto p = pool(2);
    // With transactions off, the first statement creates plain_a and the second fails.
    auto m = parse_migration("v_plain", "-- @transactional = false\nCREATE TABLE plain_a (x int);\nSELECT nope;");
    ASSERT_FALSE(m.transactional);
    // The table for recorded migrations is created here, since the runner that normally creates it
    // does not run.
    db_->exec("CREATE TABLE IF NOT EXISTS kelto_system_migrations (version VARCHAR(255) PRIMARY KEY, "
              "applied_at TIMESTAMPTZ NOT NULL DEFAULT NOW(), checksum VARCHAR(64) NOT NULL)");
    auto st = run_shared(apply_on_a_connection(p, m));
    ASSERT_FALSE(st);
    // plain_a survives the failure, since nothing rolls it back, and the failed migration is not
    // recorded.
    EXPECT_EQ(q("SELECT to_regclass('plain_a') IS NOT NULL"), "t");
    EXPECT_EQ(q("SELECT count(*) FROM kelto_system_migrations"), "0");
    // Whatever connection comes back from the pool has the pool's own timeouts.
    auto rows = run_shared(p->query("SHOW statement_timeout"));
    ASSERT_TRUE(rows);
    // The first row's only column is read as text; the check rejects only the exact value "30min".
    auto v = read_row<std::string>(*first_row(*rows));
    ASSERT_TRUE(v);
    EXPECT_NE(*v, "30min");
}

}  // namespace
}  // namespace kelto::pg
