#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <thread>

#include "common/keys.hpp"
#include "obs/capturing_recorder.hpp"
#include "pg/embedded/installer.hpp"
#include "pg/migrations/runner.hpp"
#include "pg/pool.hpp"
#include "ratelimit/postgres_rate_limiter.hpp"
#include "pg_support.hpp"
#include "ratelimit_conformance.hpp"
#include "support/block_on.hpp"
#include "support/test_database.hpp"

namespace kelto {
namespace {

using test::open_pool;
using test::run_shared;

constexpr Duration kLongest = Duration::seconds(3'153'600'000);

// A pool whose connections are never checked at start: for servers that are down.
std::shared_ptr<pg::Pool> lazy_pool(const std::string& url, Duration acquire_timeout = Duration::seconds(5)) {
    auto settings = pg::make_connect_settings(url, "kelto", "");
    if (!settings) throw std::runtime_error(settings.error().message);
    pg::PoolLimits limits;
    limits.max_connections = 4;
    limits.acquire_timeout = acquire_timeout;
    return pg::Pool::create(std::move(*settings), limits);
}

// One migrated database shared by the rate-limit tests of this run.
test::SharedDatabase* shared_db() {
    static const auto db = test::SharedDatabase::on_test_server();
    return db.get();
}

// The first column of the first row of a query, or "NULL"/"<none>".
std::string query_value(const test::TestDatabase& db, const std::string& sql) {
    PGconn* c = PQconnectdb(db.url().c_str());
    PGresult* r = PQexec(c, sql.c_str());
    std::string out = PQresultStatus(r) != PGRES_TUPLES_OK ? "<error: " + std::string(PQerrorMessage(c)) + ">"
                      : PQntuples(r) == 0                 ? "<none>"
                      : PQgetisnull(r, 0, 0)              ? "NULL"
                                                          : PQgetvalue(r, 0, 0);
    PQclear(r);
    PQfinish(c);
    return out;
}

std::vector<test::RateLimitHarness> postgres_harnesses() {
    if (!test::test_server_url()) return {};
    return {test::RateLimitHarness{
        "Postgres",
        [](std::string ns) { return std::make_shared<PostgresRateLimiter>(std::move(ns), shared_db()->pool, true); },
        // A second process: its own pool, the same table.
        [](const std::shared_ptr<RateLimiter>&, std::string ns) {
            return std::make_shared<PostgresRateLimiter>(std::move(ns), open_pool(shared_db()->db.url()), true);
        },
        {},
        [] { return asio::any_io_executor(Runtime::shared().executor()); }}};
}

}  // namespace
}  // namespace kelto

namespace kelto::test {
INSTANTIATE_TEST_SUITE_P(Postgres, RateLimitConformance, ::testing::ValuesIn(postgres_harnesses()),
                         [](const auto& info) { return info.param.name; });
}  // namespace kelto::test

namespace kelto {
namespace {

Limit token_limit(std::uint32_t max, Duration per) { return Limit{max, per, RateLimitAlgo::TokenBucket}; }
Limit window_limit(std::uint32_t max, Duration per) { return Limit{max, per, RateLimitAlgo::SlidingWindow}; }

class PostgresRateLimiterTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::test_server_url()) GTEST_SKIP() << "KELTO_TEST_PG_URL is not set";
        db_ = shared_db();
        ns_ = "pgrl" + test::random_namespace(8);
        limiter_ = std::make_shared<PostgresRateLimiter>(ns_, db_->pool, true);
    }
    Decision decide(std::string bucket, std::string key, Limit limit) {
        auto r = run_shared(limiter_->check(std::move(bucket), std::move(key), limit, FailOpen::InstanceDefault));
        EXPECT_TRUE(r.has_value()) << r.error().display();
        return r ? *r : Decision{};
    }
    std::string row_value(const std::string& column, const std::string& bucket, const std::string& key) const {
        return query_value(db_->db, "SELECT " + column + " FROM kelto_ratelimit WHERE bucket = '" + ns_ + ":" + bucket +
                          "' AND subject = '" + key + "'");
    }
    double server_now() const { return std::stod(query_value(db_->db, "SELECT EXTRACT(EPOCH FROM now())::float8")); }

    test::SharedDatabase* db_ = nullptr;
    std::string ns_;
    std::shared_ptr<PostgresRateLimiter> limiter_;
};

TEST_F(PostgresRateLimiterTest, ReportsItself) {
    auto info = describe_backend(*limiter_);
    EXPECT_EQ(info.primitive, "ratelimit");
    EXPECT_EQ(info.provider, "postgres");
    EXPECT_TRUE(info.durable);
    EXPECT_EQ(info.caveats, "none");
}

TEST_F(PostgresRateLimiterTest, OneRowPerPairWithTheNamespacedBucketAndTheKeyAsGiven) {
    decide("api", "user:1", token_limit(5, Duration::seconds(60)));
    EXPECT_EQ(row_value("tokens", "api", "user:1"), "4");
    EXPECT_EQ(row_value("window_start", "api", "user:1"), "NULL");
    EXPECT_EQ(row_value("cur_count", "api", "user:1"), "NULL");

    decide("api", "user:1", window_limit(5, Duration::seconds(60)));  // the same row, its own columns
    EXPECT_EQ(row_value("cur_count", "api", "user:1"), "1");
    EXPECT_EQ(row_value("prev_count", "api", "user:1"), "0");
    const double start = std::stod(row_value("window_start", "api", "user:1"));
    EXPECT_EQ(std::fmod(start, 60.0), 0.0);  // windows line up on the Unix epoch
    EXPECT_NEAR(start, server_now(), 60.0);
    EXPECT_EQ(row_value("tokens", "api", "user:1"), "4");
    EXPECT_EQ(query_value(db_->db, "SELECT count(*) FROM kelto_ratelimit WHERE bucket = '" + ns_ + ":api'"), "1");

    PostgresRateLimiter bare("", db_->pool, true);
    const std::string bucket = "bare-" + ns_;
    ASSERT_TRUE(run_shared(bare.check(bucket, "k", token_limit(1, Duration::seconds(1)), FailOpen::Deny)));
    EXPECT_EQ(query_value(db_->db, "SELECT subject FROM kelto_ratelimit WHERE bucket = '" + bucket + "'"), "k");
}

TEST_F(PostgresRateLimiterTest, StoredWindowsCountByHowOldTheyAre) {
    // With the longest period the current window is the first since the epoch, [0, P).
    const Limit limit = window_limit(10, kLongest);
    const double period = kLongest.as_secs_f64();
    auto store = [&](const std::string& key, double start, int cur) {
        db_->db.exec("INSERT INTO kelto_ratelimit (bucket, subject, window_start, cur_count, prev_count) VALUES ('" +
                     ns_ + ":w', '" + key + "', " + std::to_string(start) + ", " + std::to_string(cur) + ", 7)");
    };
    store("two-back", -2 * period, 10);
    store("one-back", -period, 10);
    store("current", 0, 4);

    EXPECT_EQ(decide("w", "two-back", limit).remaining, 9u);  // counts nothing
    const double weight = (period - server_now()) / period;
    const Decision carried = decide("w", "one-back", limit);  // its 10 weigh by the share of this window left
    EXPECT_TRUE(carried.allowed);
    EXPECT_EQ(carried.remaining, static_cast<std::uint32_t>(std::floor(10 - (10 * weight + 1))));
    EXPECT_EQ(row_value("prev_count", "w", "one-back"), "10");
    EXPECT_EQ(row_value("cur_count", "w", "one-back"), "1");
    EXPECT_EQ(row_value("window_start", "w", "one-back"), "0");
    // Same window: both stored counts hold; 7 × weight + 4 + 1.
    EXPECT_EQ(decide("w", "current", limit).remaining, static_cast<std::uint32_t>(std::floor(10 - (7 * weight + 5))));
}

TEST_F(PostgresRateLimiterTest, CountsAboveTheColumnRangeAreWrittenAsItsMaximum) {
    db_->db.exec("INSERT INTO kelto_ratelimit (bucket, subject, window_start, cur_count) VALUES ('" + ns_ +
                 ":big', 'k', 0, 2147483647)");
    const Decision d = decide("big", "k", window_limit(UINT32_MAX, kLongest));
    EXPECT_TRUE(d.allowed);
    EXPECT_EQ(d.remaining, 2147483647u);  // 4294967295 - 2147483648
    EXPECT_EQ(row_value("cur_count", "big", "k"), "2147483647");
}

// A transaction's now() is when it began, and it may get the row lock after a
// check that began later. Rows last written "in the future" stand for that
// check; what follows must not rewind the pair to the older time.
TEST_F(PostgresRateLimiterTest, ALateTransactionDoesNotRewindTheRefill) {
    db_->db.exec("INSERT INTO kelto_ratelimit (bucket, subject, tokens, updated_at) VALUES ('" + ns_ +
                 ":late', 'k', 0, now() + interval '1 hour')");
    const Limit limit = token_limit(100, Duration::seconds(1));  // 100 tokens a second
    EXPECT_FALSE(decide("late", "k", limit).allowed);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Measured from the newer check: nothing has flowed in yet. Measured from
    // the late one, 0.2 s would have brought 20 tokens.
    EXPECT_FALSE(decide("late", "k", limit).allowed);
    EXPECT_EQ(query_value(db_->db, "SELECT updated_at > now() + interval '59 minutes' FROM kelto_ratelimit WHERE bucket = '" +
                         ns_ + ":late'"),
              "t");
}

TEST_F(PostgresRateLimiterTest, ALateTransactionDoesNotEraseTheNextWindow) {
    // The next window is full, as written by a check whose transaction began in it.
    db_->db.exec("INSERT INTO kelto_ratelimit (bucket, subject, window_start, cur_count, prev_count, updated_at) "
                 "SELECT '" + ns_ + ":late', 'k', s, 5, 0, to_timestamp(s) + interval '1 s' FROM "
                 "(SELECT (floor(EXTRACT(EPOCH FROM now()) / 60) + 1) * 60 AS s) AS next");
    const Limit limit = window_limit(5, Duration::seconds(60));
    EXPECT_FALSE(decide("late", "k", limit).allowed);
    EXPECT_FALSE(decide("late", "k", limit).allowed);
    EXPECT_EQ(row_value("cur_count", "late", "k"), "5");
}

TEST_F(PostgresRateLimiterTest, MaintainPurgesPairsIdleForADayInEveryNamespace) {
    const std::string other = ns_ + "o";
    db_->db.exec("INSERT INTO kelto_ratelimit (bucket, subject, updated_at) VALUES "
                 "('" + ns_ + ":p', 'day', now() - interval '86400 seconds'), "
                 "('" + ns_ + ":p', 'older', now() - interval '100 days'), "
                 "('" + other + ":p', 'day', now() - interval '86401 seconds'), "
                 "('" + ns_ + ":p', 'almost', now() - interval '86399 seconds'), "
                 "('" + ns_ + ":p', 'fresh', now())");
    ASSERT_TRUE(run_shared(limiter_->maintain()));
    EXPECT_EQ(query_value(db_->db, "SELECT string_agg(subject, ',' ORDER BY subject) FROM kelto_ratelimit WHERE bucket IN ('" +
                         ns_ + ":p', '" + other + ":p')"),
              "almost,fresh");
}

// ---- outages ---------------------------------------------------------------

using Labels = std::vector<std::pair<std::string, std::string>>;

// Nothing listens on port 1 of the loopback address.
constexpr const char* kNowhere = "postgresql://postgres:secret@127.0.0.1:1/postgres?connect_timeout=2";

TEST(PostgresRateLimiterOutageTest, UnreachableServerFailsOpenOrClosedAsResolved) {
    auto rec = std::make_shared<obs::CapturingRecorder>();
    obs::ScopedRecorder scoped(rec);
    auto pool = lazy_pool(kNowhere);
    PostgresRateLimiter opens("ns", pool, true);
    PostgresRateLimiter closes("ns", pool, false);
    const Limit limit = window_limit(7, Duration::millis(90'500));
    const Decision fail_open{true, 7, 7, Duration::millis(90'500), std::nullopt};

    struct Row {
        PostgresRateLimiter* limiter;
        FailOpen flag;
        bool allowed;
    };
    for (const Row& row : {Row{&opens, FailOpen::InstanceDefault, true}, Row{&opens, FailOpen::Allow, true},
                           Row{&opens, FailOpen::Deny, false}, Row{&closes, FailOpen::InstanceDefault, false},
                           Row{&closes, FailOpen::Allow, true}, Row{&closes, FailOpen::Deny, false}}) {
        SCOPED_TRACE(std::string(row.limiter == &opens ? "opens" : "closes") + " flag " +
                     std::to_string(static_cast<int>(row.flag)));
        auto r = run_shared(row.limiter->check("api", "user", limit, row.flag));
        if (row.allowed) {
            ASSERT_TRUE(r.has_value()) << r.error().display();
            EXPECT_EQ(*r, fail_open);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().display(), "backend unavailable: database temporarily unavailable");
            EXPECT_TRUE(r.error().retryable());
        }
    }
    // Argument errors are never papered over.
    auto bad = run_shared(opens.check("api", "", limit, FailOpen::Allow));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().display(), "invalid input: ratelimit key must not be empty");

    const Labels check{{"primitive", "ratelimit"}, {"op", "check"}};
    auto with = [&](const char* outcome) {
        Labels l = check;
        l.emplace_back("outcome", outcome);
        return rec->counter_total("kelto_ops_total", l);
    };
    EXPECT_EQ(with("ok"), 3.0);  // a fail-open answer is a success
    EXPECT_EQ(with("unavailable"), 3.0);
    EXPECT_EQ(with("invalid"), 1.0);
    auto spans = rec->spans();
    ASSERT_EQ(spans.size(), 7u);
    const auto& s = spans.front();
    EXPECT_EQ(s.name, "kelto.ratelimit.check");
    EXPECT_EQ(s.target, "keltolib::ratelimit::postgres");
    EXPECT_EQ(*s.field("ratelimit.bucket"), obs::FieldValue(std::string("api")));
    EXPECT_EQ(*s.field("ratelimit.key_hash"), obs::FieldValue(short_hash("user")));
    EXPECT_EQ(*s.field("ratelimit.algo"), obs::FieldValue(std::string("sliding_window")));
    EXPECT_EQ(*s.field("ratelimit.limit"), obs::FieldValue(std::uint64_t{7}));
    EXPECT_EQ(*s.field("ratelimit.allowed"), obs::FieldValue());
    EXPECT_EQ(*s.field("outcome"), obs::FieldValue(std::string("ok")));

    auto purge = run_shared(opens.maintain());
    ASSERT_FALSE(purge.has_value());
    EXPECT_EQ(purge.error().display(), "backend unavailable: database temporarily unavailable");
}

TEST(PostgresRateLimiterOutageTest, DatabaseErrorsFailOpenTooButAreNotRetryable) {
    auto server = test::test_server_url();
    if (!server) GTEST_SKIP() << "KELTO_TEST_PG_URL is not set";
    test::TestDatabase empty(*server);  // never migrated: no kelto_ratelimit
    auto pool = open_pool(empty.url());
    PostgresRateLimiter limiter("ns", pool, true);
    const Limit limit = token_limit(3, Duration::seconds(10));
    auto open = run_shared(limiter.check("api", "k", limit, FailOpen::InstanceDefault));
    ASSERT_TRUE(open.has_value()) << open.error().display();
    EXPECT_EQ(*open, (Decision{true, 3, 3, Duration::seconds(10), std::nullopt}));
    auto closed = run_shared(limiter.check("api", "k", limit, FailOpen::Deny));
    ASSERT_FALSE(closed.has_value());
    EXPECT_EQ(closed.error().display(), "backend error: database error");
    EXPECT_FALSE(closed.error().retryable());
    // The failed transactions were rolled back, so their connection serves on.
    EXPECT_EQ(pool->status().open, 1u);
}

TEST(PostgresRateLimiterOutageTest, StoppedServerThenRecovery) {
    KELTO_OWN_SERVER_OR_SKIP(server);
    auto pool = open_pool(server.url());
    ASSERT_TRUE(run_shared(pg::run_migrations(pool)));
    PostgresRateLimiter limiter("ns", pool, false);
    const Limit limit = token_limit(2, Duration::seconds(3600));
    ASSERT_TRUE(run_shared(limiter.check("api", "k", limit, FailOpen::InstanceDefault))->allowed);

    server.stop();
    auto closed = run_shared(limiter.check("api", "k", limit, FailOpen::InstanceDefault));
    ASSERT_FALSE(closed.has_value());
    EXPECT_EQ(closed.error().display(), "backend unavailable: database temporarily unavailable");
    EXPECT_TRUE(closed.error().retryable());
    auto open = run_shared(limiter.check("api", "k", limit, FailOpen::Allow));
    ASSERT_TRUE(open.has_value()) << open.error().display();
    EXPECT_EQ(*open, (Decision{true, 2, 2, Duration::seconds(3600), std::nullopt}));

    ASSERT_TRUE(server.start());
    Result<Decision> back = Error::not_found();
    for (int i = 0; i < 3 && !back; ++i) back = run_shared(limiter.check("api", "k", limit, FailOpen::Deny));
    ASSERT_TRUE(back.has_value()) << back.error().display();
    // The state from before the outage held; the fail-open answer spent nothing.
    EXPECT_TRUE(back->allowed);
    EXPECT_EQ(back->remaining, 0u);
    EXPECT_FALSE(run_shared(limiter.check("api", "k", limit, FailOpen::Deny))->allowed);
}

}  // namespace
}  // namespace kelto
