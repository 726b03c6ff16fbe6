#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/strand.hpp>

#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <random>
#include <thread>

#include "common/keys.hpp"
#include "obs/capturing_recorder.hpp"
#include "pg/migrations/runner.hpp"
#include "pg/pool.hpp"
#include "ratelimit/memory_rate_limiter.hpp"
#include "ratelimit/postgres_rate_limiter.hpp"
#include "ratelimit/postgres_run.hpp"
#include "ratelimit_conformance.hpp"
#include "support/backend_info.hpp"
#include "support/block_on.hpp"
#include "support/lock_waits.hpp"
#include "support/pg_support.hpp"
#include "support/table_counts.hpp"

namespace kelto {
namespace {

using test::open_pool;
using test::run_shared;

constexpr Duration kLongest = Duration::seconds(3'153'600'000);

// One migrated database shared by the rate-limit tests of this run.
test::SharedDatabase* shared_db() {
    static const auto db = test::SharedDatabase::on_test_server();
    return db.get();
}

// The first column of the first row of a query, or "NULL"/"<none>".
std::string query_value(const test::TestDatabase& db, const std::string& sql) {
    auto rows = db.rows(sql);
    return rows.empty() ? "<none>" : rows[0].at(0).value_or("NULL");
}

std::vector<test::RateLimitHarness> postgres_harnesses() {
    return {test::RateLimitHarness{
        "Postgres",
        [](std::string ns) { return std::make_shared<PostgresRateLimiter>(std::move(ns), shared_db()->pool, true); },
        // A second process: its own pool, the same table.
        [](const std::shared_ptr<RateLimiter>&, std::string ns) {
            return std::make_shared<PostgresRateLimiter>(std::move(ns), open_pool(shared_db()->db.url()), true);
        },
        {},
        [] { return asio::any_io_executor(Runtime::shared().executor()); },
        /*on_test_server=*/true}};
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
        KELTO_SKIP_WITHOUT_TEST_SERVER();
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
    EXPECT_EQ(describe_backend(*limiter_), (BackendInfo{"ratelimit", "postgres", true, "none"}));
}

TEST_F(PostgresRateLimiterTest, OneRowPerPairWithTheNamespacedBucketAndTheKeyAsGiven) {
    decide("api", "user:1", token_limit(5, Duration::seconds(60)));
    EXPECT_EQ(row_value("tokens", "api", "user:1"), "4");
    EXPECT_EQ(row_value("window_start", "api", "user:1"), "NULL");
    EXPECT_EQ(row_value("cur_count", "api", "user:1"), "NULL");

    const double before = server_now();
    decide("api", "user:1", window_limit(5, Duration::seconds(60)));  // the same row, its own columns
    const double after = server_now();
    EXPECT_EQ(row_value("cur_count", "api", "user:1"), "1");
    EXPECT_EQ(row_value("prev_count", "api", "user:1"), "0");
    const double start = std::stod(row_value("window_start", "api", "user:1"));
    EXPECT_EQ(std::fmod(start, 60.0), 0.0);  // windows line up on the Unix epoch
    // The window of the check's instant, which lies between the two reads:
    // a minute may turn between them.
    EXPECT_GT(start, before - 60.0);
    EXPECT_LE(start, after);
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

// Every check rewrites its pair's row; the new version stays on the old
// one's page with no new index entry, so checks do not grow the table and
// its indexes by a row version each.
TEST_F(PostgresRateLimiterTest, ChecksUpdateTheirRowsInPlace) {
    const Limit limit = token_limit(1'000'000, kLongest);
    for (int i = 0; i < 20; ++i) decide("inplace", std::to_string(i), limit);
    const auto before = test::table_updates(db_->db, "kelto_ratelimit");
    constexpr long long kChecks = 1000;
    for (long long i = 0; i < kChecks; ++i) decide("inplace", std::to_string(i % 20), limit);
    const auto made = test::updates_since(db_->db, "kelto_ratelimit", before, kChecks);
    ASSERT_GE(made.all, kChecks);
    // Most of them: a page fills up when its old versions cannot be cleared
    // yet (a snapshot that may still see them, a busy page), and the next
    // version goes elsewhere.
    EXPECT_GT(made.in_place * 2, made.all) << made.in_place << " of " << made.all << " in place";
}

// The first check of pair `i`: token bucket and sliding window in turn,
// 5 in a period nothing outlasts.
Result<Decision> first_check(PostgresRateLimiter& limiter, int i) {
    return run_shared(limiter.check("b", "k" + std::to_string(i),
                                    i % 2 ? token_limit(5, kLongest) : window_limit(5, kLongest), FailOpen::Deny));
}

// The limiter table's counts, once the backends have handed in those of
// `inserted` rows.
std::optional<test::TableCounts> table_counts(const test::TestDatabase& db, long long inserted) {
    return test::table_counts_when(db, "kelto_ratelimit",
                                   [&](const test::TableCounts& c) { return c.inserted == inserted; });
}

// A pair's first check makes its row with the state the check leaves: one
// statement, one write of the row (the table's counts of a database of the
// test's own tell).
TEST(PostgresRateLimiterFirstCheckTest, AFirstCheckWritesItsRowOnce) {
    KELTO_PG_URL_OR_SKIP(server);
    test::SharedDatabase own(server, {}, true);
    PostgresRateLimiter limiter("first", own.pool, false);
    constexpr int kPairs = 30;
    for (int i = 0; i < kPairs; ++i) {
        auto d = first_check(limiter, i);
        ASSERT_TRUE(d.has_value()) << d.error().display();
        EXPECT_EQ(d->remaining, 4u);
    }
    const auto counts = table_counts(own.db, kPairs);
    ASSERT_TRUE(counts);
    EXPECT_EQ(counts->inserted, kPairs);
    EXPECT_EQ(counts->updated, 0);
}

// Statistics taken while the table held two rows have the server plan its
// lookups as reads of the whole table, and a connection keeps a plan for a
// while. As the limiter's first checks grow the table, the pool hears of the
// rows they made and has the statements planned again at each doubling, so
// that once the table has a few hundred rows the checks probe its key rather
// than reading it whole each (until autovacuum's next pass, otherwise).
TEST(PostgresRateLimiterFirstCheckTest, ChecksOnATableTheyGrewProbeItsKeyWhateverItsStatisticsSay) {
    KELTO_PG_URL_OR_SKIP(server);
    test::SharedDatabase own(server, {}, true);
    own.db.exec("ALTER TABLE kelto_ratelimit SET (autovacuum_enabled = false)");
    own.db.exec("INSERT INTO kelto_ratelimit (bucket, subject, tokens, updated_at) "
                "VALUES ('x', 'a', 1, now()), ('x', 'b', 1, now())");
    own.db.exec("ANALYZE kelto_ratelimit");
    const auto before = table_counts(own.db, 2);
    ASSERT_TRUE(before);
    PostgresRateLimiter limiter("grow", own.pool, false);
    constexpr int kPairs = 1400, kGrown = 1024;
    for (int i = 0; i < kPairs; ++i) {
        auto d = first_check(limiter, i);
        ASSERT_TRUE(d.has_value()) << d.error().display();
        ASSERT_EQ(d->remaining, 4u);
    }
    const auto after = table_counts(own.db, 2 + kPairs);
    ASSERT_TRUE(after);
    ASSERT_EQ(after->inserted, 2 + kPairs);
    // A first check that reads the table whole reads it twice (its row's
    // lookup, and the insert's look for it); kept, those plans would read
    // it 2 x 1400 times.
    EXPECT_LE(after->scans - before->scans, 2 * kGrown) << "checks went on reading the grown table whole";
    EXPECT_GE(after->index_scans - before->index_scans, kPairs - kGrown);
}

// A pair's row held in a transaction of another session, as another
// process's check, a purge or an operator's SELECT ... FOR UPDATE holds it.
class HeldRow : public test::OutsideRowLock {
public:
    HeldRow(const std::string& url, const std::string& bucket, const std::string& key)
        : OutsideRowLock(url, "SELECT 1 FROM kelto_ratelimit WHERE bucket = $1 AND subject = $2 FOR UPDATE",
                         {bucket, key}) {}
};

// ---- runs: several checks of a pair, and several pairs, in one statement ----

// One statement for `runs`; a run it passed over (none of these rows is
// held) fails the test.
std::vector<Result<ServerRun>> decide_in_one_statement(const std::shared_ptr<pg::Pool>& pool, std::vector<PairRun> runs) {
    auto got = run_shared(decide_together(pool, std::move(runs)));
    std::vector<Result<ServerRun>> out;
    for (auto& run : got) out.push_back(run ? std::move(*run) : Result<ServerRun>(Error::unavailable("passed over")));
    return out;
}

// A moment in 2100, on a whole multiple of every period used below: rows last
// written then hold their clock there (a check never moves a pair's time back),
// so the runs below are decided at a moment of the test's choosing.
constexpr double kFuture = 4'102'444'800.0;

struct RunCase {
    std::string state;  // SQL values of the state columns, in the order the statement's algorithm lists them
    Limit limit;
    double at;  // seconds after kFuture the pair's clock stands at
    std::uint32_t checks;
};

class PostgresRunTest : public PostgresRateLimiterTest {
protected:
    // Two rows per case with the same state: one decided as a run in a
    // statement with every other case, one by single checks one after
    // another. Both must hand out the same Decisions and end in the same row.
    void expect_runs_match_single_checks(const std::vector<RunCase>& cases, const std::string& columns,
                                         const std::string& read_back) {
        for (std::size_t i = 0; i < cases.size(); ++i) {
            for (const char* way : {"run", "one"}) {
                db_->db.exec("INSERT INTO kelto_ratelimit (bucket, subject, " + columns + ", updated_at) VALUES ('" +
                             ns_ + ":runs', '" + way + std::to_string(i) + "', " + cases[i].state +
                             ", to_timestamp(" + std::to_string(kFuture + cases[i].at) + "))");
            }
        }
        std::vector<PairRun> runs;
        for (std::size_t i = 0; i < cases.size(); ++i)
            runs.push_back(PairRun{ns_ + ":runs", "run" + std::to_string(i), cases[i].limit, cases[i].checks});
        auto together = decide_in_one_statement(db_->pool, runs);
        ASSERT_EQ(together.size(), cases.size());

        for (std::size_t i = 0; i < cases.size(); ++i) {
            SCOPED_TRACE("case " + std::to_string(i) + ": " + cases[i].state);
            ASSERT_TRUE(together[i].has_value()) << together[i].error().display();
            EXPECT_TRUE(together[i]->state_agrees);
            std::vector<Decision> one_by_one;
            for (std::uint32_t c = 0; c < cases[i].checks; ++c) {
                std::vector<PairRun> single{PairRun{ns_ + ":runs", "one" + std::to_string(i), cases[i].limit, 1}};
                auto got = decide_in_one_statement(db_->pool, single);
                ASSERT_TRUE(got.front().has_value()) << got.front().error().display();
                EXPECT_TRUE(got.front()->state_agrees);
                one_by_one.push_back(got.front()->decisions.front());
            }
            EXPECT_EQ(together[i]->decisions, one_by_one);
            EXPECT_EQ(row_value(read_back, "runs", "run" + std::to_string(i)),
                      row_value(read_back, "runs", "one" + std::to_string(i)));
        }
    }
};

TEST_F(PostgresRunTest, TokenBucketRunsDecideAsSingleChecksOneAfterAnother) {
    const Limit three = token_limit(3, Duration::seconds(60));
    const Limit ten = token_limit(10, Duration::millis(1500));
    const Limit huge = token_limit(UINT32_MAX, kLongest);
    const std::vector<RunCase> cases = {
        {"NULL", three, 0, 1},          {"NULL", three, 0, 5},           {"0", three, 0, 2},
        {"0.999999999", ten, 0, 2},     {"1", ten, 0, 3},                {"2.9999999999999996", three, 0, 4},
        {"3", three, 0, 3},             {"7.25", ten, 0, 12},            {"'NaN'", ten, 0, 11},
        {"'Infinity'", three, 0, 4},    {"'-Infinity'", three, 0, 2},    {"-4", ten, 0, 1},
        {"4294967295", huge, 0, 40},    {"0.5", huge, 0, 2},             {"12345.678", huge, 0, 1024},
    };
    expect_runs_match_single_checks(cases, "tokens", "tokens");
}

TEST_F(PostgresRunTest, SlidingWindowRunsDecideAsSingleChecksOneAfterAnother) {
    const Duration minute = Duration::seconds(60);
    // Window starts relative to the one the clock stands in (kFuture is the
    // start of one for every period here).
    auto start = [](double windows, Duration per) { return std::to_string(kFuture + windows * per.as_secs_f64()); };
    auto exact = [](double v) {
        char buf[40];
        std::snprintf(buf, sizeof buf, "%.17g", v);
        return std::string(buf);
    };
    auto state = [](const std::string& window_start, const std::string& cur, const std::string& prev) {
        return window_start + ", " + cur + ", " + prev;
    };
    const Limit ten = window_limit(10, minute);
    const Limit five_in_three = window_limit(5, Duration::seconds(3));
    const Limit fractional = window_limit(4, Duration::millis(1500));
    const Limit odd_period = window_limit(10, Duration::millis(13'700));
    const Limit big = window_limit(1000, minute);
    const Limit widest = window_limit(UINT32_MAX, minute);
    const std::vector<RunCase> cases = {
        {state("NULL", "NULL", "NULL"), ten, 0, 12},
        // Half the window gone: the previous window's 10 weigh 5, exactly, so
        // the estimate meets max exactly at the sixth.
        {state(start(-1, minute), "10", "3"), ten, 30, 8},
        {state(start(-1, minute), "11", "0"), ten, 30, 8},  // weighs 5.5
        {state(start(0, minute), "4", "6"), ten, 30, 8},
        {state(start(0, minute), "4", "6"), ten, 0, 3},                          // whole weight
        {state(start(0, minute), "0", "9"), ten, 59.999999, 12},                 // almost none
        {state(start(-2, minute), "10", "10"), ten, 10, 12},                     // too old: nothing
        {state(start(1, minute), "10", "10"), ten, 10, 12},                      // later than now: nothing
        // The last double before the start of the clock's window: in the window
        // before, though its quotient by the period rounds up to the boundary.
        {state(exact(std::nextafter(std::floor(kFuture / 13.7) * 13.7, 0.0)), "7", "2"), odd_period, 3, 4},
        {state("'NaN'", "3", "3"), ten, 10, 4},
        {state("'Infinity'", "3", "3"), ten, 10, 4},
        {state(start(0, minute), "-5", "-5"), ten, 10, 4},                       // negative reads as 0
        // 3 × fl(2/3) lies halfway between two doubles and rounds up to 2.
        {state(std::to_string(kFuture - 3), "3", "9"), five_in_three, 1, 6},
        {state(std::to_string(kFuture - 1.5), "4", "1"), fractional, 0.75, 6},
        {state(start(-1, minute), "999", "0"), big, 0, 3},
        {state(start(-1, minute), "1000", "0"), big, 20, 1024},
        {state(start(0, minute), "2147483647", "2147483647"), widest, 30, 40},  // at the column's cap
        {state(start(0, minute), "2147483640", "0"), widest, 30, 20},            // reaches the cap
    };
    expect_runs_match_single_checks(cases, "window_start, cur_count, prev_count",
                                    "window_start || '/' || cur_count || '/' || prev_count");
}

// Random states, limits and run lengths, a full statement of pairs at a time:
// what the server writes must be what the steps compute, every time.
TEST_F(PostgresRunTest, RandomStatesGetTheStateTheStepsCompute) {
    std::mt19937_64 rng(20261213);
    auto pick = [&](std::uint64_t lo, std::uint64_t hi) { return std::uniform_int_distribution<std::uint64_t>(lo, hi)(rng); };
    const std::vector<Duration> periods = {Duration::seconds(1), Duration::millis(1500), Duration::seconds(3),
                                           Duration::seconds(7), Duration::millis(13'700), Duration::seconds(60),
                                           Duration::seconds(86'400), kLongest};
    for (RateLimitAlgo algo : {RateLimitAlgo::TokenBucket, RateLimitAlgo::SlidingWindow}) {
        const bool tokens = algo == RateLimitAlgo::TokenBucket;
        for (int round = 0; round < 3; ++round) {
            std::vector<PairRun> runs;
            std::string values;
            for (std::size_t i = 0; i < kMaxPairsPerStatement; ++i) {
                const Duration per = periods[pick(0, periods.size() - 1)];
                const double p = per.as_secs_f64();
                const std::uint32_t max = pick(0, 2) == 0 ? static_cast<std::uint32_t>(pick(1, 20))
                                          : pick(0, 1) ? static_cast<std::uint32_t>(pick(1, 1'000'000))
                                                       : static_cast<std::uint32_t>(pick(1, UINT32_MAX));
                // The clock: kFuture plus whole microseconds, as timestamps hold it.
                const double at = static_cast<double>(pick(0, static_cast<std::uint64_t>(std::min(p, 1e6) * 1e6))) / 1e6;
                std::string state;
                if (tokens) {
                    state = pick(0, 9) == 0 ? "NULL" : std::to_string(static_cast<double>(max) * pick(0, 1'000'000) / 1e6);
                } else {
                    const double index = std::floor((kFuture + at) / p) + static_cast<double>(pick(0, 3)) - 2.0;
                    auto count = [&] {
                        return std::to_string(pick(0, 2) == 0 ? pick(0, 50) : pick(0, 1) ? pick(0, std::min<std::uint64_t>(max, 2147483647)) : pick(0, 2147483647));
                    };
                    state = pick(0, 9) == 0 ? "NULL, NULL, NULL" : std::to_string(index * p) + ", " + count() + ", " + count();
                }
                const std::string key = std::string(tokens ? "t" : "w") + std::to_string(round) + "-" + std::to_string(i);
                values += std::string(values.empty() ? "" : ", ") + "('" + ns_ + ":random', '" + key + "', " + state +
                          ", to_timestamp(" + std::to_string(kFuture + at) + "))";
                runs.push_back(PairRun{ns_ + ":random", key, Limit{max, per, algo},
                                       static_cast<std::uint32_t>(pick(0, 1) ? pick(1, 8) : pick(1, kMaxChecksPerStatement))});
            }
            db_->db.exec("INSERT INTO kelto_ratelimit (bucket, subject, " +
                         std::string(tokens ? "tokens" : "window_start, cur_count, prev_count") +
                         ", updated_at) VALUES " + values);
            auto got = decide_in_one_statement(db_->pool, runs);
            for (std::size_t i = 0; i < got.size(); ++i) {
                ASSERT_TRUE(got[i].has_value()) << got[i].error().display();
                EXPECT_TRUE(got[i]->state_agrees) << runs[i].key << " max " << runs[i].limit.max << " per "
                                                  << runs[i].limit.per.as_secs_f64() << " checks " << runs[i].checks;
                EXPECT_EQ(got[i]->decisions.size(), runs[i].checks);
            }
        }
    }
}

TEST_F(PostgresRunTest, PairsCheckedForTheFirstTimeGetTheirRowsInTheSameCall) {
    db_->db.exec("INSERT INTO kelto_ratelimit (bucket, subject, tokens) VALUES ('" + ns_ + ":first', 'old', 1)");
    const Limit limit = token_limit(2, kLongest);
    std::vector<PairRun> runs;
    for (const char* key : {"new-a", "old", "new-b"}) runs.push_back(PairRun{ns_ + ":first", key, limit, 3});
    auto got = decide_in_one_statement(db_->pool, runs);
    ASSERT_EQ(got.size(), 3u);
    std::vector<std::vector<bool>> allowed;
    for (auto& run : got) {
        ASSERT_TRUE(run.has_value()) << run.error().display();
        allowed.emplace_back();
        for (const auto& d : run->decisions) allowed.back().push_back(d.allowed);
    }
    EXPECT_EQ(allowed, (std::vector<std::vector<bool>>{{true, true, false}, {true, false, false}, {true, true, false}}));
}

// Runs of pairs believed to have rows are tried with the update alone. Of
// those it passes over, a pair whose row is gone gets a new one in the same
// call, as a first check would; only a pair whose row another transaction
// holds comes back undecided.
TEST_F(PostgresRunTest, KnownPairsWhoseRowsWentAreDecidedInTheSameCall) {
    const std::string bucket = ns_ + ":known";
    db_->db.exec("INSERT INTO kelto_ratelimit (bucket, subject, tokens) VALUES ('" + bucket + "', 'there', 1), ('" +
                 bucket + "', 'held', 1)");
    HeldRow held(db_->db.url(), bucket, "held");
    ASSERT_TRUE(held.held());
    const Limit limit = token_limit(2, kLongest);
    for (const auto& keys : {std::vector<std::string>{"gone-alone"}, std::vector<std::string>{"held"},
                             std::vector<std::string>{"gone-a", "there", "held", "gone-b"}}) {
        SCOPED_TRACE(keys.size() == 1 ? keys.front() : "several");
        std::vector<PairRun> runs;
        for (const auto& key : keys) runs.push_back(PairRun{bucket, key, limit, 3, /*known=*/true});
        auto got = run_shared(decide_together(db_->pool, runs));
        ASSERT_EQ(got.size(), keys.size());
        for (std::size_t i = 0; i < keys.size(); ++i) {
            SCOPED_TRACE(keys[i]);
            if (keys[i] == "held") {
                EXPECT_FALSE(got[i].has_value());
                continue;
            }
            ASSERT_TRUE(got[i].has_value());
            ASSERT_TRUE(got[i]->has_value()) << got[i]->error().display();
            std::vector<bool> allowed;
            for (const auto& d : (*got[i])->decisions) allowed.push_back(d.allowed);
            const std::vector<bool> want = keys[i] == "there" ? std::vector<bool>{true, false, false}
                                                              : std::vector<bool>{true, true, false};
            EXPECT_EQ(allowed, want);
            EXPECT_TRUE((*got[i])->state_agrees);
        }
    }
    held.release();
    EXPECT_EQ(row_value("tokens", "known", "held"), "1");
}

// ---- checks combined in process --------------------------------------------

struct Issued {
    std::string key;
    Limit limit;
};

// Issues the checks one after another onto one strand, so they reach the
// limiter in this order, and waits for every outcome. What the handlers
// touch is shared with them: the last one may still be leaving its lock when
// the wait returns.
std::vector<Result<Decision>> issue_in_order(const std::shared_ptr<RateLimiter>& limiter, const std::vector<Issued>& checks,
                                             FailOpen flag = FailOpen::InstanceDefault) {
    struct Outcomes {
        std::mutex mutex;
        std::vector<std::optional<Result<Decision>>> got;
        std::size_t left = 0;
        std::promise<void> all_done;
    };
    auto strand = asio::make_strand(Runtime::shared().executor());
    auto outcomes = std::make_shared<Outcomes>();
    outcomes->got.resize(checks.size());
    outcomes->left = checks.size();
    auto all_done = outcomes->all_done.get_future();
    for (std::size_t i = 0; i < checks.size(); ++i) {
        asio::co_spawn(strand, test::boxed(limiter->check("b", checks[i].key, checks[i].limit, flag)),
                       [outcomes, i](std::exception_ptr, std::optional<Result<Decision>> r) {
                           std::lock_guard lock(outcomes->mutex);
                           outcomes->got[i] = std::move(r);
                           if (--outcomes->left == 0) outcomes->all_done.set_value();
                       });
    }
    all_done.wait();
    std::lock_guard lock(outcomes->mutex);
    std::vector<Result<Decision>> out;
    for (auto& o : outcomes->got) out.push_back(std::move(*o));
    return out;
}

// A fresh pool of 8 connections, so that how many a burst opened can be read off it afterwards.
std::shared_ptr<pg::Pool> private_pool(const std::string& url) {
    DatabaseConfig cfg;
    cfg.max_connections = 8;
    return open_pool(url, cfg);
}

TEST_F(PostgresRateLimiterTest, ABurstOnOnePairTakesOneConnectionAndAnswersInArrivalOrder) {
    auto pool = private_pool(db_->db.url());
    auto limiter = std::make_shared<PostgresRateLimiter>(ns_, pool, false);
    const Limit limit = token_limit(100, kLongest);
    std::vector<Issued> checks(300, Issued{"hot", limit});
    auto got = issue_in_order(limiter, checks);
    for (std::size_t i = 0; i < got.size(); ++i) {
        ASSERT_TRUE(got[i].has_value()) << got[i].error().display();
        EXPECT_EQ(got[i]->allowed, i < 100) << i;
        EXPECT_EQ(got[i]->remaining, i < 100 ? 99 - i : 0) << i;
    }
    // connect_pool's own check leaves one connection open, which every statement reused.
    EXPECT_EQ(pool->status().open, 1u);
}

TEST_F(PostgresRateLimiterTest, InterleavedPairsAndLimitsEachCountInArrivalOrder) {
    auto pool = private_pool(db_->db.url());
    auto limiter = std::make_shared<PostgresRateLimiter>(ns_, pool, false);
    const std::vector<Issued> kinds = {
        {"tokens", token_limit(40, kLongest)},   {"window", window_limit(40, kLongest)},
        {"mixed", token_limit(30, kLongest)},    {"tokens", token_limit(40, kLongest)},
        {"mixed", window_limit(30, kLongest)},   {"other", token_limit(1, kLongest)},
    };
    std::vector<Issued> checks;
    for (int i = 0; i < 50; ++i) checks.insert(checks.end(), kinds.begin(), kinds.end());
    auto got = issue_in_order(limiter, checks);

    // The same checks one at a time, in the same order, on an in-process limiter.
    auto reference = std::make_shared<MemoryRateLimiter>("ref", false);
    for (std::size_t i = 0; i < checks.size(); ++i) {
        auto want = run_shared(reference->check("b", checks[i].key, checks[i].limit, FailOpen::Deny));
        ASSERT_TRUE(got[i].has_value()) << got[i].error().display();
        EXPECT_EQ(got[i]->allowed, want->allowed) << i << " " << checks[i].key;
        EXPECT_EQ(got[i]->remaining, want->remaining) << i << " " << checks[i].key;
    }
    EXPECT_LE(pool->status().open, 2u);  // the limiter's two statements at most
}

TEST_F(PostgresRateLimiterTest, TextTheServerRefusesFailsOnlyItsOwnCheck) {
    const Limit limit = token_limit(5, kLongest);
    std::vector<Issued> checks;
    for (int i = 0; i < 20; ++i) checks.push_back(Issued{"ok" + std::to_string(i), limit});
    checks.insert(checks.begin() + 5, Issued{std::string("n\0ul", 4), limit});
    checks.insert(checks.begin() + 10, Issued{"bad\xff", limit});
    auto got = issue_in_order(limiter_, checks, FailOpen::Deny);
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (i == 5) {
            ASSERT_FALSE(got[i].has_value());
            EXPECT_EQ(got[i].error().kind(), Error::Kind::Invalid);
        } else if (i == 10) {
            ASSERT_FALSE(got[i].has_value());
            EXPECT_EQ(got[i].error().display(), "backend error: database error");
        } else {
            ASSERT_TRUE(got[i].has_value()) << i << ": " << got[i].error().display();
            EXPECT_TRUE(got[i]->allowed);
        }
    }
}

// ---- rows held by other transactions ---------------------------------------

// Checks issued one after another onto one strand, whose outcomes can be
// awaited a few at a time.
class IssuedChecks {
public:
    IssuedChecks(const std::shared_ptr<RateLimiter>& limiter, const std::vector<Issued>& checks, FailOpen flag)
        : state_(std::make_shared<State>()) {
        state_->got.resize(checks.size());
        auto strand = asio::make_strand(Runtime::shared().executor());
        for (std::size_t i = 0; i < checks.size(); ++i) {
            asio::co_spawn(strand, test::boxed(limiter->check("b", checks[i].key, checks[i].limit, flag)),
                           [state = state_, i](std::exception_ptr, std::optional<Result<Decision>> r) {
                               std::lock_guard lock(state->mutex);
                               state->got[i] = std::move(r);
                               state->changed.notify_all();
                           });
        }
    }
    ~IssuedChecks() { wait_for([](std::size_t) { return true; }); }

    // Waits until every check `which` picks has its outcome; false when that
    // takes so long that the checks must be stuck.
    template <class Which>
    bool wait_for(Which which) {
        std::unique_lock lock(state_->mutex);
        return state_->changed.wait_for(lock, std::chrono::seconds(60), [&] {
            for (std::size_t i = 0; i < state_->got.size(); ++i)
                if (which(i) && !state_->got[i]) return false;
            return true;
        });
    }
    std::optional<Result<Decision>> outcome(std::size_t i) {
        std::lock_guard lock(state_->mutex);
        return state_->got[i];
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::optional<Result<Decision>>> got;
    };
    std::shared_ptr<State> state_;
};

// 40 pairs, half of them checked before (3 of 5 left after this check), half
// new (4 left), and pair "held" among them, whose row another session holds.
// (The period is so long that the whole tokens are what counts.)
struct HeldRowCrowd {
    static constexpr std::size_t kHeldAt = 17;
    std::vector<Issued> checks;
    HeldRowCrowd(PostgresRateLimiter& limiter, Limit limit) {
        for (int i = 0; i < 40; ++i) checks.push_back(Issued{(i % 2 ? "new" : "old") + std::to_string(i), limit});
        checks.insert(checks.begin() + kHeldAt, Issued{"held", limit});
        for (const auto& check : checks) {
            if (check.key.rfind("new", 0) != 0) {
                EXPECT_TRUE(run_shared(limiter.check("b", check.key, limit, FailOpen::Deny))) << check.key;
            }
        }
    }
    // Every check but the held pair's was decided on its own row.
    void expect_others_spent(IssuedChecks& issued, const std::function<std::string(const std::string&)>& tokens) {
        for (std::size_t i = 0; i < checks.size(); ++i) {
            if (i == kHeldAt) continue;
            SCOPED_TRACE(checks[i].key);
            auto got = issued.outcome(i);
            ASSERT_TRUE(got && got->has_value()) << (got ? got->error().display() : "no outcome");
            EXPECT_TRUE((*got)->allowed);
            const bool fresh = checks[i].key.rfind("new", 0) == 0;
            EXPECT_EQ((*got)->remaining, fresh ? 4u : 3u);
            EXPECT_EQ(tokens(checks[i].key), fresh ? "4" : "3");
        }
    }
};

TEST_F(PostgresRateLimiterTest, AHeldRowFailsOrWavesThroughOnlyItsOwnPairsChecks) {
    for (FailOpen flag : {FailOpen::Deny, FailOpen::Allow}) {
        SCOPED_TRACE(flag == FailOpen::Deny ? "fail closed" : "fail open");
        const std::string ns = ns_ + (flag == FailOpen::Deny ? "d" : "a");
        auto limiter = std::make_shared<PostgresRateLimiter>(ns, open_pool(db_->db.url()), true, Duration::millis(500));
        const Limit limit = token_limit(5, kLongest);
        HeldRowCrowd crowd(*limiter, limit);
        auto tokens = [&](const std::string& key) {
            return query_value(db_->db, "SELECT floor(tokens) FROM kelto_ratelimit WHERE bucket = '" + ns +
                                            ":b' AND subject = '" + key + "'");
        };

        HeldRow held(db_->db.url(), ns + ":b", "held");
        ASSERT_TRUE(held.held());
        IssuedChecks issued(limiter, crowd.checks, flag);
        ASSERT_TRUE(issued.wait_for([](std::size_t) { return true; }));
        crowd.expect_others_spent(issued, tokens);
        // The held pair's own check waited out its time for the row:
        // refused, or let through with nothing spent.
        auto mine = issued.outcome(HeldRowCrowd::kHeldAt);
        if (flag == FailOpen::Deny) {
            ASSERT_FALSE(mine->has_value());
            EXPECT_EQ(mine->error().display(), "backend error: database error");
        } else {
            ASSERT_TRUE(mine->has_value()) << mine->error().display();
            EXPECT_TRUE((*mine)->allowed);
            EXPECT_EQ((*mine)->remaining, 5u);
        }
        held.release();
        EXPECT_EQ(tokens("held"), "4");
    }
}

TEST_F(PostgresRateLimiterTest, ChecksOfOtherPairsDoNotWaitForAHeldRow) {
    // The held pair waits for its row, however long.
    auto limiter = std::make_shared<PostgresRateLimiter>(ns_, open_pool(db_->db.url()), false, Duration::seconds(600));
    const Limit limit = token_limit(5, kLongest);
    HeldRowCrowd crowd(*limiter, limit);
    auto tokens = [&](const std::string& key) { return row_value("floor(tokens)", "b", key); };

    std::optional<IssuedChecks> issued_checks;  // outlives the hold, so that the checks end before it goes
    HeldRow held(db_->db.url(), ns_ + ":b", "held");
    ASSERT_TRUE(held.held());
    IssuedChecks& issued = issued_checks.emplace(limiter, crowd.checks, FailOpen::Deny);
    // Then more checks of other pairs, while the held pair still waits.
    ASSERT_TRUE(issued.wait_for([](std::size_t i) { return i != HeldRowCrowd::kHeldAt; }));
    crowd.expect_others_spent(issued, tokens);
    EXPECT_FALSE(issued.outcome(HeldRowCrowd::kHeldAt));
    std::vector<Issued> more;
    for (int i = 0; i < 3; ++i) more.push_back(Issued{"old0", limit});
    auto again = issue_in_order(limiter, more, FailOpen::Deny);
    for (std::size_t i = 0; i < again.size(); ++i) {
        ASSERT_TRUE(again[i].has_value()) << again[i].error().display();
        EXPECT_EQ(again[i]->remaining, 2u - i);
    }
    EXPECT_FALSE(issued.outcome(HeldRowCrowd::kHeldAt));

    held.release();  // the held pair's check goes on, on its row
    ASSERT_TRUE(issued.wait_for([](std::size_t) { return true; }));
    auto mine = issued.outcome(HeldRowCrowd::kHeldAt);
    ASSERT_TRUE(mine->has_value()) << mine->error().display();
    EXPECT_EQ((*mine)->remaining, 3u);
    EXPECT_EQ(tokens("held"), "3");
}

// A pair a recent statement found a row for is tried with the update alone,
// which passes over a row that is held and a row that is gone alike. Held:
// the pair's checks wait in process, holding no connection, while checks of
// other known pairs go on, and are decided on its row once it is let go, or
// fail as a lock timeout would once their wait is over. The first check of
// the held pair goes out alone, the others with the crowd.
TEST_F(PostgresRateLimiterTest, AKnownPairsHeldRowIsWaitedForInProcess) {
    struct Case {
        const char* name;
        Duration held_wait;
        bool decided;  // after the release, else failed before it
    };
    const Case cases[] = {{"waits for the row", Duration::seconds(600), true},
                          {"runs out of time", Duration::millis(300), false}};
    for (std::size_t c = 0; c < std::size(cases); ++c) {
        SCOPED_TRACE(cases[c].name);
        const std::string ns = ns_ + "h" + std::to_string(c);
        auto limiter = std::make_shared<PostgresRateLimiter>(ns, open_pool(db_->db.url()), false, cases[c].held_wait);
        const Limit limit = token_limit(5, kLongest);
        auto tokens = [&](const std::string& key) {
            return query_value(db_->db, "SELECT floor(tokens) FROM kelto_ratelimit WHERE bucket = '" + ns +
                                            ":b' AND subject = '" + key + "'");
        };
        std::vector<Issued> checks{Issued{"held", limit}, Issued{"held", limit}};
        for (int i = 0; i < 9; ++i) checks.push_back(Issued{"k" + std::to_string(i), limit});
        checks.push_back(Issued{"held", limit});
        auto is_held = [&](std::size_t i) { return checks[i].key == "held"; };
        for (const char* key : {"held", "k0", "k1", "k2", "k3", "k4", "k5", "k6", "k7", "k8"})
            ASSERT_TRUE(run_shared(limiter->check("b", key, limit, FailOpen::Deny)));

        std::optional<IssuedChecks> issued_checks;  // outlives the hold, so that the checks end before it goes
        HeldRow held(db_->db.url(), ns + ":b", "held");
        ASSERT_TRUE(held.held());
        IssuedChecks& issued = issued_checks.emplace(limiter, checks, FailOpen::Deny);
        ASSERT_TRUE(issued.wait_for([&](std::size_t i) { return !is_held(i); }));
        for (std::size_t i = 0; i < checks.size(); ++i) {
            if (is_held(i)) continue;
            auto got = issued.outcome(i);
            ASSERT_TRUE(got->has_value()) << checks[i].key << ": " << got->error().display();
            EXPECT_EQ((*got)->remaining, 3u) << checks[i].key;
        }
        if (cases[c].decided) {
            for (std::size_t i = 0; i < checks.size(); ++i) {
                if (is_held(i)) {
                    EXPECT_FALSE(issued.outcome(i)) << i;
                }
            }
            held.release();
        }
        ASSERT_TRUE(issued.wait_for([](std::size_t) { return true; }));
        std::uint32_t left = 4;
        for (std::size_t i = 0; i < checks.size(); ++i) {
            if (!is_held(i)) continue;
            auto mine = issued.outcome(i);
            if (cases[c].decided) {
                ASSERT_TRUE(mine->has_value()) << i << ": " << mine->error().display();
                EXPECT_EQ((*mine)->remaining, --left) << i;
            } else {
                ASSERT_FALSE(mine->has_value()) << i;
                EXPECT_EQ(mine->error().display(), "backend error: database error");
            }
        }
        held.release();
        EXPECT_EQ(tokens("held"), std::to_string(left));
    }
}

// A known pair's row gone since its last check (purged as idle, or deleted
// by anyone) is passed over by the update alone as a held row would be; its
// checks must not wait out their time for a row that will not come back.
// They are decided at once, the first on a new row as a pair's first check,
// whether the pair goes out alone or beside other known pairs whose rows
// are still there.
TEST_F(PostgresRateLimiterTest, AKnownPairWhoseRowWentIsDecidedAtOnceOnANewRow) {
    struct Case {
        const char* name;
        Limit limit;
        bool purge;  // by maintain(), else deleted
    };
    const Case cases[] = {{"tokens, deleted", token_limit(5, kLongest), false},
                          {"tokens, purged", token_limit(5, kLongest), true},
                          {"window, deleted", window_limit(5, kLongest), false},
                          {"window, purged", window_limit(5, kLongest), true}};
    for (std::size_t c = 0; c < std::size(cases); ++c) {
        SCOPED_TRACE(cases[c].name);
        const std::string ns = ns_ + "g" + std::to_string(c);
        const Limit limit = cases[c].limit;
        // Far longer than the test waits: a check left waiting for its row fails it.
        auto limiter = std::make_shared<PostgresRateLimiter>(ns, open_pool(db_->db.url()), false, Duration::seconds(600));
        auto left_in_row = [&](const std::string& key) {
            return query_value(db_->db, "SELECT coalesce(floor(tokens), 5 - cur_count) FROM kelto_ratelimit "
                                        "WHERE bucket = '" + ns + ":b' AND subject = '" + key + "'");
        };
        std::vector<std::string> keys;
        for (int i = 0; i < 10; ++i) keys.push_back("k" + std::to_string(i));
        auto gone = [](const std::string& key) { return (key.back() - '0') % 2 == 0; };
        for (int round = 0; round < 2; ++round)
            for (const auto& key : keys) ASSERT_TRUE(run_shared(limiter->check("b", key, limit, FailOpen::Deny)));

        const std::string of_gone = "bucket = '" + ns + ":b' AND subject IN ('k0', 'k2', 'k4', 'k6', 'k8')";
        if (cases[c].purge) {
            db_->db.exec("UPDATE kelto_ratelimit SET updated_at = now() - interval '2 days' WHERE " + of_gone);
            ASSERT_TRUE(run_shared(limiter->maintain()));
        } else {
            db_->db.exec("DELETE FROM kelto_ratelimit WHERE " + of_gone);
        }
        ASSERT_EQ(query_value(db_->db, "SELECT count(*) FROM kelto_ratelimit WHERE " + of_gone), "0");

        // k0 alone first, then every pair, k0 again among them.
        {
            IssuedChecks alone(limiter, {Issued{"k0", limit}}, FailOpen::Deny);
            ASSERT_TRUE(alone.wait_for([](std::size_t) { return true; }));
            auto got = alone.outcome(0);
            ASSERT_TRUE(got->has_value()) << got->error().display();
            EXPECT_TRUE((*got)->allowed);
            EXPECT_EQ((*got)->remaining, 4u);
        }
        std::vector<Issued> crowd;
        for (const auto& key : keys) crowd.push_back(Issued{key, limit});
        IssuedChecks issued(limiter, crowd, FailOpen::Deny);
        ASSERT_TRUE(issued.wait_for([](std::size_t) { return true; }));
        for (std::size_t i = 0; i < keys.size(); ++i) {
            SCOPED_TRACE(keys[i]);
            auto got = issued.outcome(i);
            ASSERT_TRUE(got->has_value()) << got->error().display();
            const std::uint32_t want = keys[i] == "k0" ? 3 : gone(keys[i]) ? 4 : 2;
            EXPECT_EQ((*got)->remaining, want);
            EXPECT_EQ(left_in_row(keys[i]), std::to_string(want));
        }
    }
}

// Twelve pairs' rows held by an outside transaction, more than the pool has
// connections: their checks wait in process, and the limiter keeps to its
// two connections all along, so checks of other pairs and anyone else's
// statements on the pool go on while the rows stay held.
TEST_F(PostgresRateLimiterTest, HeldRowsWaitInProcessAndTheLimiterKeepsToTwoConnections) {
    DatabaseConfig cfg;
    cfg.max_connections = 10;
    auto pool = open_pool(db_->db.url(), cfg);
    auto limiter = std::make_shared<PostgresRateLimiter>(ns_, pool, false, Duration::seconds(600));
    const Limit limit = token_limit(5, kLongest);
    std::vector<Issued> held_checks;
    for (int i = 0; i < 12; ++i) {
        held_checks.push_back(Issued{"held" + std::to_string(i), limit});
        ASSERT_TRUE(run_shared(limiter->check("b", held_checks.back().key, limit, FailOpen::Deny)));
    }
    std::vector<std::unique_ptr<HeldRow>> holds;
    for (const auto& check : held_checks) {
        holds.push_back(std::make_unique<HeldRow>(db_->db.url(), ns_ + ":b", check.key));
        ASSERT_TRUE(holds.back()->held());
    }
    std::optional<IssuedChecks> issued_checks;  // outlives the holds, so that the checks end before they go
    IssuedChecks& issued = issued_checks.emplace(limiter, held_checks, FailOpen::Deny);

    // While the rows stay held: never more than two of the pool's
    // connections busy, and no session of the database waiting for a lock.
    std::uint32_t most_busy = 0;
    for (int round = 0; round < 20; ++round) {
        const auto status = pool->status();
        most_busy = std::max(most_busy, status.open - status.idle);
        std::vector<Issued> others{Issued{"free" + std::to_string(round), limit}, Issued{"free", limit}};
        auto got = issue_in_order(limiter, others, FailOpen::Deny);
        for (const auto& d : got) ASSERT_TRUE(d.has_value()) << d.error().display();
        EXPECT_EQ(got[0]->remaining, 4u);
        EXPECT_EQ(got[1]->remaining, static_cast<std::uint32_t>(std::max(0, 4 - round)));
        ASSERT_TRUE(run_shared(pool->query("SELECT 1")));  // another store's statement
        ASSERT_FALSE(test::some_session_waits_for_a_lock(db_->db));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_LE(most_busy, 2u);
    for (std::size_t i = 0; i < held_checks.size(); ++i) EXPECT_FALSE(issued.outcome(i)) << i;

    holds.clear();  // the held checks go on, on their rows
    ASSERT_TRUE(issued.wait_for([](std::size_t) { return true; }));
    for (std::size_t i = 0; i < held_checks.size(); ++i) {
        auto mine = issued.outcome(i);
        ASSERT_TRUE(mine->has_value()) << mine->error().display();
        EXPECT_EQ((*mine)->remaining, 3u);
    }
}

// The purge passes over the rows checks hold (they are being checked, so not
// idle), and checks pass over the rows the purge holds: neither waits for the
// other, so they never wait for each other in a circle.
TEST_F(PostgresRateLimiterTest, MaintainPassesOverHeldRows) {
    db_->db.exec("INSERT INTO kelto_ratelimit (bucket, subject, updated_at) VALUES "
                 "('" + ns_ + ":p', 'held', now() - interval '2 days'), "
                 "('" + ns_ + ":p', 'idle', now() - interval '2 days')");
    HeldRow held(db_->db.url(), ns_ + ":p", "held");
    ASSERT_TRUE(held.held());
    ASSERT_TRUE(run_shared(limiter_->maintain()));
    EXPECT_EQ(query_value(db_->db, "SELECT string_agg(subject, ',') FROM kelto_ratelimit WHERE bucket = '" + ns_ + ":p'"),
              "held");
    held.release();
    ASSERT_TRUE(run_shared(limiter_->maintain()));
    EXPECT_EQ(query_value(db_->db, "SELECT count(*) FROM kelto_ratelimit WHERE bucket = '" + ns_ + ":p'"), "0");
}

// ---- outages ---------------------------------------------------------------

using Labels = std::vector<std::pair<std::string, std::string>>;

// Nothing listens on port 1 of the loopback address.
constexpr const char* kNowhere = "postgresql://postgres:secret@127.0.0.1:1/postgres?connect_timeout=2";

TEST(PostgresRateLimiterOutageTest, UnreachableServerFailsOpenOrClosedAsResolved) {
    auto rec = std::make_shared<obs::CapturingRecorder>();
    obs::ScopedRecorder scoped(rec);
    // Its connections are never checked at start.
    auto pool = pg::test::make_pool(kNowhere, {.max_connections = 4, .acquire_timeout = Duration::seconds(5)});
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
    KELTO_PG_URL_OR_SKIP(server);
    test::TestDatabase empty(server);  // never migrated: no kelto_ratelimit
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
