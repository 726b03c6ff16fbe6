#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "common/db_error.hpp"
#include "kv/kv_rules.hpp"
#include "kv/postgres_kv.hpp"
#include "kv_conformance.hpp"
#include "pg/migrations/runner.hpp"
#include "pg/pool.hpp"
#include "support/block_on.hpp"
#include "support/lock_waits.hpp"
#include "support/pg_support.hpp"

namespace kelto {
namespace {

using test::run_shared;

using test::open_pool;

// One migrated database shared by every PostgreSQL key-value test of this run.
test::SharedDatabase* shared_db() {
    static const auto db = test::SharedDatabase::on_test_server();
    return db.get();
}

std::vector<test::KvHarness> postgres_harnesses() {
    return {test::KvHarness{
        "Postgres",
        [](std::string ns) { return std::make_shared<PostgresKv>(std::move(ns), shared_db()->pool); },
        {},
        [] { return asio::any_io_executor(Runtime::shared().executor()); },
        /*on_test_server=*/true}};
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
        KELTO_SKIP_WITHOUT_TEST_SERVER();
        db_ = shared_db();
        ns_ = "pgkv" + test::random_namespace(8);
        kv_ = std::make_shared<PostgresKv>(ns_, db_->pool);
    }
    test::SharedDatabase* db_ = nullptr;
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
    EXPECT_EQ(db_->db.value("SELECT count(*) FROM kelto_kv WHERE key = '" + stored + "old'"), "0");
}

TEST_F(PostgresKvTest, SweepPassesOverRowsOthersHold) {
    const std::string stored = ns_ + ":";
    db_->db.exec("INSERT INTO kelto_kv (key, value, expires_at) VALUES ('" + stored + "held', '', now() - interval "
                 "'1 s'), ('" + stored + "a', '', now() - interval '1 s'), ('" + stored + "z', '', now() - interval '1 s')");
    test::expect_purge_passes_over_held_row(
        db_->db, [&] { return run_shared(kv_->maintain()); }, "SELECT 1 FROM kelto_kv WHERE key = $1 FOR UPDATE",
        {stored + "held"}, "SELECT count(*) FROM kelto_kv WHERE key LIKE '" + stored + "%'", 3);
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
    EXPECT_TRUE(refused.error().retryable());  // the lock may be free next time

    PQclear(PQexec(holder, "ROLLBACK"));
    PQfinish(holder);
    EXPECT_EQ(*run_shared(kv_->get("locked")), "v");
}

}  // namespace
}  // namespace kelto

namespace kelto {
namespace {

// Holds the row of `key` locked from another session, so that increments
// sent meanwhile queue up behind the first one's statement.
class RowLock : public test::OutsideRowLock {
public:
    RowLock(const std::string& url, const std::string& nkey)
        : OutsideRowLock(url, "SELECT 1 FROM kelto_kv WHERE key = $1 FOR UPDATE", {nkey}) {}
};

// Calls started at once on one strand of the shared runtime, each of which
// can be cancelled while it waits; a call that throws counts as a backend
// error. The handle waits for every call before it goes.
template <class T>
class CallsAtOnce {
public:
    explicit CallsAtOnce(std::vector<asio::awaitable<Result<T>>> calls)
        : strand_(asio::make_strand(Runtime::shared().executor())), done_(calls.size()), signals_(calls.size()) {
        for (auto& d : done_) outcomes_.push_back(d.get_future());
        for (std::size_t i = 0; i < calls.size(); ++i) {
            asio::co_spawn(strand_, test::boxed(std::move(calls[i])),
                           asio::bind_cancellation_slot(signals_[i].slot(), [this, i](std::exception_ptr e, auto r) {
                               if (e || !r) done_[i].set_value(Error::backend("thrown"));
                               else done_[i].set_value(std::move(*r));
                           }));
        }
    }
    ~CallsAtOnce() {
        for (auto& f : outcomes_)
            if (f.valid()) f.wait();
    }
    CallsAtOnce(const CallsAtOnce&) = delete;
    CallsAtOnce& operator=(const CallsAtOnce&) = delete;

    // The strand runs in order: what is posted after the calls runs once
    // each has had its first turn, in which it queues for what it waits on
    // (it suspends only there). Then the cancellations of the calls whose
    // index is in `which`; returns once the turns after them, in which the
    // cancelled calls withdraw, have run too.
    void cancel(const std::vector<std::size_t>& which) {
        std::promise<void> settled;
        asio::post(strand_, [&] {
            for (std::size_t i : which) signals_[i].emit(asio::cancellation_type::terminal);
            asio::post(strand_, [&] { settled.set_value(); });
        });
        settled.get_future().wait();
    }
    // Every call's outcome, in order, once all have ended.
    std::vector<Result<T>> outcomes() {
        std::vector<Result<T>> out;
        for (auto& f : outcomes_) out.push_back(f.get());
        return out;
    }

private:
    asio::strand<asio::io_context::executor_type> strand_;
    std::vector<std::promise<Result<T>>> done_;
    std::vector<std::future<Result<T>>> outcomes_;
    std::vector<asio::cancellation_signal> signals_;
};

// Starts `amounts.size()` increments of one key at once, with the key's row
// locked until all of them are under way; returns their outcomes in order.
// Calls whose index is in `cancel` are cancelled while they wait, all before
// the row is let go.
std::vector<Result<std::int64_t>> concurrent_incr(PostgresKv& kv, const std::string& url, const std::string& nkey,
                                                  const std::string& key, const std::vector<std::int64_t>& amounts,
                                                  const std::vector<std::size_t>& cancel = {}) {
    RowLock lock(url, nkey);
    std::vector<asio::awaitable<Result<std::int64_t>>> calls;
    for (auto amount : amounts) calls.push_back(kv.incr(key, amount));
    CallsAtOnce<std::int64_t> at_once(std::move(calls));
    at_once.cancel(cancel);
    lock.release();
    return at_once.outcomes();
}

TEST_F(PostgresKvTest, ConcurrentIncrementsOfOneKeySeeASerialOrder) {
    ASSERT_TRUE(*run_shared(kv_->set("hot", "0", std::nullopt, KvSetMode::Upsert)));
    std::vector<std::int64_t> amounts;
    for (int i = 0; i < 120; ++i) amounts.push_back(i % 3 == 0 ? 1 : (i % 3 == 1 ? 7 : -2));
    auto got = concurrent_incr(*kv_, db_->db.url(), ns_ + ":hot", "hot", amounts);
    // Each result minus its own amount is the value some other call ended on
    // (or the start): the calls form one chain from 0 to the total, as if run
    // one after another. Values before the calls plus the end equal values
    // after the calls plus the start.
    std::multiset<std::int64_t> before, after;
    std::int64_t total = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
        ASSERT_TRUE(got[i]) << got[i].error().display();
        before.insert(*got[i] - amounts[i]);
        after.insert(*got[i]);
        total += amounts[i];
    }
    before.insert(total);
    after.insert(0);
    EXPECT_EQ(before, after);
    EXPECT_EQ(*run_shared(kv_->get("hot")), std::to_string(total));
}

TEST_F(PostgresKvTest, CombinedIncrementsOverflowOnlyWhereASerialRunWould) {
    ASSERT_TRUE(*run_shared(kv_->set("edge", "9223372036854775802", std::nullopt, KvSetMode::Upsert)));
    auto got = concurrent_incr(*kv_, db_->db.url(), ns_ + ":edge", "edge", std::vector<std::int64_t>(10, 1));
    std::set<std::int64_t> values;
    int overflowed = 0;
    for (auto& r : got) {
        if (r) values.insert(*r);
        else if (r.error().kind() == Error::Kind::Limit) ++overflowed;
        else ADD_FAILURE() << r.error().display();
    }
    EXPECT_EQ(values, (std::set<std::int64_t>{INT64_MAX - 4, INT64_MAX - 3, INT64_MAX - 2, INT64_MAX - 1, INT64_MAX}));
    EXPECT_EQ(overflowed, 5);
    // Amounts whose sum leaves i64, or whose running total would on the way,
    // are not combined: serially, 0 +1 = 1, +MAX overflows twice, -5 = -4.
    ASSERT_TRUE(*run_shared(kv_->set("wide", "0", std::nullopt, KvSetMode::Upsert)));
    auto wide = concurrent_incr(*kv_, db_->db.url(), ns_ + ":wide", "wide", {1, INT64_MAX, INT64_MAX, -5});
    ASSERT_TRUE(wide[0]);
    EXPECT_EQ(*wide[0], 1);
    for (int i : {1, 2}) {
        ASSERT_FALSE(wide[i]);
        EXPECT_EQ(wide[i].error().kind(), Error::Kind::Limit);
    }
    ASSERT_TRUE(wide[3]);
    EXPECT_EQ(*wide[3], -4);
}

TEST_F(PostgresKvTest, CancelledIncrementsLeaveTheOthersTheirOwnValues) {
    ASSERT_TRUE(*run_shared(kv_->set("c", "0", std::nullopt, KvSetMode::Upsert)));
    std::vector<std::size_t> cancel;
    for (std::size_t i = 1; i < 40; i += 2) cancel.push_back(i);
    auto got = concurrent_incr(*kv_, db_->db.url(), ns_ + ":c", "c", std::vector<std::int64_t>(40, 1), cancel);
    std::set<std::int64_t> values;
    int succeeded = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (std::find(cancel.begin(), cancel.end(), i) != cancel.end()) continue;
        ASSERT_TRUE(got[i]) << i << ": " << got[i].error().display();
        values.insert(*got[i]);
        ++succeeded;
    }
    EXPECT_EQ(values.size(), static_cast<std::size_t>(succeeded));  // distinct
    // Nothing is left behind: the key serves the next call at once.
    auto next = run_shared(kv_->incr("c", 1));
    ASSERT_TRUE(next);
    EXPECT_GT(*next, *values.rbegin());
    EXPECT_LE(*next, 41);
}

}  // namespace
}  // namespace kelto

namespace kelto {
namespace {

// Starts a get of every key at once on a pool of one connection, so all but
// the first wait and go to the server together; returns their outcomes in
// order. Calls whose index is in `cancel` are cancelled while they wait.
std::vector<Result<std::optional<Bytes>>> concurrent_gets(PostgresKv& kv, const std::vector<std::string>& keys,
                                                          const std::vector<std::size_t>& cancel = {}) {
    std::vector<asio::awaitable<Result<std::optional<Bytes>>>> calls;
    for (const auto& key : keys) calls.push_back(kv.get(key));
    CallsAtOnce<std::optional<Bytes>> at_once(std::move(calls));
    at_once.cancel(cancel);
    return at_once.outcomes();
}

class PostgresKvGetsTest : public PostgresKvTest {
protected:
    void SetUp() override {
        PostgresKvTest::SetUp();
        if (IsSkipped()) return;
        DatabaseConfig one;
        one.max_connections = 1;
        narrow_ = std::make_shared<PostgresKv>(ns_, open_pool(db_->db.url(), one));
    }
    std::shared_ptr<PostgresKv> narrow_;  // same keys, one connection
};

TEST_F(PostgresKvGetsTest, GetsThatWaitForAConnectionEachGetTheirOwnKey) {
    // Keys a text array must quote, bytes that are not text, an absent key,
    // an expired one, and keys asked for more than once.
    const std::vector<std::pair<std::string, std::optional<Bytes>>> table = {
        {"plain", "1"},
        {"quote\"d", "2"},
        {"back\\slash", "3"},
        {"comma,{brace}", std::string("\0\xff\x01", 3)},
        {"spaced out", ""},
        {"absent", std::nullopt},
        {"expired", std::nullopt},
    };
    for (const auto& [key, value] : table)
        if (value) {
            ASSERT_TRUE(*run_shared(kv_->set(key, *value, std::nullopt, KvSetMode::Upsert)));
        }
    ASSERT_TRUE(*run_shared(kv_->set("expired", "old", Duration::seconds(60), KvSetMode::Upsert)));
    PGconn* conn = PQconnectdb(db_->db.url().c_str());
    const std::string nkey = ns_ + ":expired";
    const char* values[] = {nkey.c_str()};
    PQclear(PQexecParams(conn, "UPDATE kelto_kv SET expires_at = now() - interval '1 second' WHERE key = $1", 1,
                         nullptr, values, nullptr, nullptr, 0));
    PQfinish(conn);

    std::vector<std::string> keys;
    std::vector<std::optional<Bytes>> expected;
    for (int round = 0; round < 12; ++round)
        for (const auto& [key, value] : table) {
            keys.push_back(key);
            expected.push_back(value);
        }
    auto got = concurrent_gets(*narrow_, keys);
    for (std::size_t i = 0; i < got.size(); ++i) {
        ASSERT_TRUE(got[i]) << keys[i] << ": " << got[i].error().display();
        EXPECT_EQ(*got[i], expected[i]) << keys[i];
    }
}

TEST_F(PostgresKvGetsTest, CancelledGetsLeaveTheOthersAndTheNextCallServed) {
    ASSERT_TRUE(*run_shared(kv_->set("k", "v", std::nullopt, KvSetMode::Upsert)));
    std::vector<std::size_t> cancel;
    for (std::size_t i = 1; i < 60; i += 2) cancel.push_back(i);
    auto got = concurrent_gets(*narrow_, std::vector<std::string>(60, "k"), cancel);
    for (std::size_t i = 0; i < got.size(); i += 2) {
        ASSERT_TRUE(got[i]) << i << ": " << got[i].error().display();
        EXPECT_EQ(*got[i], std::optional<Bytes>("v"));
    }
    for (std::size_t i : cancel)  // answered before the cancel came, or not at all
        if (got[i]) {
            EXPECT_EQ(*got[i], std::optional<Bytes>("v"));
        }
    // No statement slot was lost: a get alone, and a crowd after it, are served.
    EXPECT_EQ(*run_shared(narrow_->get("k")), std::optional<Bytes>("v"));
    got = concurrent_gets(*narrow_, std::vector<std::string>(20, "k"));
    for (auto& r : got) EXPECT_TRUE(r && *r == std::optional<Bytes>("v"));
}

TEST_F(PostgresKvGetsTest, AKeyHoldingANulFailsItsOwnGetOnly) {
    ASSERT_TRUE(*run_shared(kv_->set("k", "v", std::nullopt, KvSetMode::Upsert)));
    const std::string bad("k\0x", 3);
    // Bad keys first (it would run alone), in the middle and last of the
    // gets that wait together for the one connection.
    std::vector<std::string> keys(96, "k");
    for (std::size_t i : {0u, 1u, 40u, 41u, 95u}) keys[i] = bad;
    auto got = concurrent_gets(*narrow_, keys);
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (keys[i] == bad) {
            ASSERT_FALSE(got[i]) << i;
            EXPECT_EQ(got[i].error().kind(), Error::Kind::Invalid) << i;
            EXPECT_NE(got[i].error().display().find("NUL"), std::string::npos);
        } else {
            ASSERT_TRUE(got[i]) << i << ": " << got[i].error().display();
            EXPECT_EQ(*got[i], std::optional<Bytes>("v")) << i;
        }
    }
    // An increment of such a key fails alone too, and leaves the others' counting.
    auto bad_incr = run_shared(narrow_->incr(bad, 1));
    ASSERT_FALSE(bad_incr);
    EXPECT_EQ(bad_incr.error().kind(), Error::Kind::Invalid);
    EXPECT_EQ(*run_shared(narrow_->incr("n", 2)), 2);
}

// Where the outcomes of gets handed to sinks land: each slot is filled once,
// by delivery or (marked abandoned) by a sink dropped undelivered.
struct HandedOutcomes {
    explicit HandedOutcomes(std::size_t n) : outcomes(n) {}
    std::mutex mutex;
    std::condition_variable settled_cv;
    std::vector<std::optional<Result<std::optional<Bytes>>>> outcomes;
    std::vector<std::size_t> abandoned;
    std::size_t settled = 0;

    void settle(std::size_t i, std::optional<Result<std::optional<Bytes>>> outcome) {
        std::lock_guard lock(mutex);
        if (outcome) outcomes[i] = std::move(outcome);
        else abandoned.push_back(i);
        ++settled;
        settled_cv.notify_all();
    }
    void wait_all() {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(settled_cv.wait_for(lock, std::chrono::seconds(30), [&] { return settled == outcomes.size(); }));
    }
};

class RecordingSink final : public Sink<std::optional<Bytes>> {
public:
    RecordingSink(std::shared_ptr<HandedOutcomes> to, std::size_t i) : to_(std::move(to)), i_(i) {}
    ~RecordingSink() override {
        if (!delivered_) to_->settle(i_, std::nullopt);
    }
    void deliver(Result<std::optional<Bytes>> outcome) override {
        delivered_ = true;
        to_->settle(i_, std::move(outcome));
    }

private:
    std::shared_ptr<HandedOutcomes> to_;
    std::size_t i_;
    bool delivered_ = false;
};

TEST_F(PostgresKvGetsTest, GetsHandedToSinksEachGetTheirOwnKeyAndWorkNeverStartedGivesItsSlotUp) {
    ASSERT_TRUE(*run_shared(kv_->set("a", "1", std::nullopt, KvSetMode::Upsert)));
    ASSERT_TRUE(*run_shared(kv_->set("b", std::string("\0\xff", 2), std::nullopt, KvSetMode::Upsert)));
    // Handed from this (non-runtime) thread. The first get's work is dropped
    // unstarted: its slot must go to the gets waiting behind it.
    const std::string too_long(kv::kMaxKeyBytes + 1, 'k');
    const std::vector<std::string> keys = {"a", "b", "a", "absent", too_long, "b", "a"};
    auto outcomes = std::make_shared<HandedOutcomes>(keys.size());
    std::vector<asio::awaitable<void>> works;
    for (std::size_t i = 0; i < keys.size(); ++i)
        if (auto work = narrow_->get_then(keys[i], std::make_unique<RecordingSink>(outcomes, i)))
            works.push_back(std::move(*work));
    ASSERT_EQ(works.size(), 1u) << "one connection: the first get runs alone, the rest wait";
    works.clear();
    outcomes->wait_all();
    EXPECT_EQ(outcomes->abandoned, std::vector<std::size_t>{0});
    const std::vector<std::optional<Bytes>> expected = {std::nullopt, std::string("\0\xff", 2), "1", std::nullopt, std::nullopt, std::string("\0\xff", 2), "1"};
    for (std::size_t i = 1; i < keys.size(); ++i) {
        ASSERT_TRUE(outcomes->outcomes[i]) << i;
        if (i == 4) {  // refused before any statement, still through the sink
            EXPECT_FALSE(*outcomes->outcomes[i]);
            continue;
        }
        ASSERT_TRUE(*outcomes->outcomes[i]) << keys[i] << ": " << outcomes->outcomes[i]->error().display();
        EXPECT_EQ(**outcomes->outcomes[i], expected[i]) << keys[i];
    }
    // The slot came back: a get alone still runs.
    EXPECT_EQ(*run_shared(narrow_->get("a")), std::optional<Bytes>("1"));
}

}  // namespace
}  // namespace kelto
