#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <future>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "obs/capturing_recorder.hpp"
#include "pg/migrations/runner.hpp"
#include "pg/pool.hpp"
#include "queue/postgres_queue.hpp"
#include "schedule/postgres_scheduler.hpp"
#include "schedule/schedule_rules.hpp"
#include "schedule_conformance.hpp"
#include "support/backend_info.hpp"
#include "support/pg_support.hpp"

namespace kelto::test {
namespace {

DatabaseConfig schedule_pool() {
    DatabaseConfig cfg;
    cfg.max_connections = 8;
    return cfg;
}

std::shared_ptr<pg::Pool> open_schedule_pool(const std::string& url) { return open_pool(url, schedule_pool()); }

// One migrated database shared by every PostgreSQL scheduler test of this run;
// tests keep apart by namespace.
SharedDatabase* shared_db() {
    static const auto db = SharedDatabase::on_test_server(schedule_pool());
    return db.get();
}

std::vector<ScheduleHarness> postgres_harnesses() {
    return {ScheduleHarness{"Postgres",
                            [](std::string ns, std::shared_ptr<Queue> queue, ScheduleClock clock) {
                                return std::make_shared<PostgresScheduler>(std::move(ns), shared_db()->pool,
                                                                           std::move(queue), std::move(clock));
                            },
                            [](std::string ns) -> std::shared_ptr<Queue> {
                                return std::make_shared<PostgresQueue>(std::move(ns), shared_db()->pool,
                                                                       Duration::seconds(300),
                                                                       Duration::seconds(604'800));
                            },
                            /*on_test_server=*/true}};
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Postgres, ScheduleConformance, ::testing::ValuesIn(postgres_harnesses()),
                         [](const auto& info) { return info.param.name; });

namespace {

class PostgresSchedulerTest : public ::testing::Test {
protected:
    void SetUp() override {
        KELTO_SKIP_WITHOUT_TEST_SERVER();
        db_ = shared_db();
        ns_ = "sc" + random_namespace(10);
        queue_ = std::make_shared<RecordingQueue>();
        sched_ = std::make_shared<PostgresScheduler>(ns_, db_->pool, queue_, clock_.as_clock());
    }

    template <class T>
    static T ok_or_fail(asio::awaitable<Result<T>> op) {
        auto r = run_shared(std::move(op));
        EXPECT_TRUE(r.has_value()) << r.error().display();
        return r ? *r : T{};
    }
    // One text value from a statement on the test database; a statement that
    // answers no row fails the test.
    std::string sql(const std::string& statement) const {
        auto rows = db_->db.rows(statement);
        EXPECT_FALSE(rows.empty()) << statement;
        return rows.empty() || rows[0].empty() ? "" : rows[0][0].value_or("");
    }
    std::string app_literal() const { return "'" + ns_ + "'"; }
    std::vector<JobId> enqueued() const {
        std::vector<JobId> out;
        for (const auto& job : queue_->jobs()) out.push_back(*job.options.job_id);
        return out;
    }
    // Ends every session of this test database that is idle inside a
    // transaction: the scheduler's tick, waiting for its enqueue. Returns
    // once they have ended (the timeout makes the server wait for that).
    void cut_idle_transactions() const {
        admin_exec(*test_server_url(),
                   "SELECT pg_terminate_backend(pid, 60000) FROM pg_stat_activity WHERE datname = '" + db_->db.name() +
                       "' AND state LIKE 'idle in transaction%' AND pid <> pg_backend_pid()");
    }

    // `rounds` ticks of each scheduler, all at once on the shared runtime:
    // how many occurrences they fired together. A failed tick fails the test.
    static std::uint64_t ticked_at_once(Scheduler& one, Scheduler& two, int rounds) {
        std::vector<std::future<std::optional<Result<std::uint64_t>>>> ticks;
        for (int i = 0; i < rounds; ++i) {
            ticks.push_back(asio::co_spawn(Runtime::shared().executor(), boxed(one.tick()), asio::use_future));
            ticks.push_back(asio::co_spawn(Runtime::shared().executor(), boxed(two.tick()), asio::use_future));
        }
        std::uint64_t total = 0;
        for (auto& f : ticks) {
            auto r = *f.get();
            EXPECT_TRUE(r.has_value()) << r.error().display();
            if (r) total += *r;
        }
        return total;
    }

    SharedDatabase* db_ = nullptr;
    std::string ns_;
    TestClock clock_;
    std::shared_ptr<RecordingQueue> queue_;
    std::shared_ptr<PostgresScheduler> sched_;
};

// Two clients with pools of their own, as two processes would be, ticking the
// same schedules at once: every occurrence goes to the queue exactly once.
TEST_F(PostgresSchedulerTest, TwoClientsTickingAtOnceFireEachOccurrenceOnce) {
    constexpr int kOneShots = 60, kRecurring = 20, kTicksEach = 3;
    std::set<JobId> expected;
    for (int i = 0; i < kOneShots; ++i)
        expected.insert(ok_or_fail(sched_->at(ScheduleConformance::real_now_plus(-300 + i), "jobs", "p", {})));
    clock_.follow_real(-std::chrono::hours(24));
    for (int i = 0; i < kRecurring; ++i) ok_or_fail(sched_->cron("r" + std::to_string(i), "* * * * *", "jobs", "p", {}));
    for (const auto& item : ok_or_fail(sched_->list(std::nullopt, 1000)).items)
        if (item.cron_expr) expected.insert(schedule::tick_job_id(ns_, item.name, item.next_run));
    clock_.follow_real();
    queue_->slow_down(std::chrono::milliseconds(5));

    auto other_pool = open_schedule_pool(db_->db.url());
    auto other = std::make_shared<PostgresScheduler>(ns_, other_pool, queue_);
    EXPECT_EQ(ticked_at_once(*sched_, *other, kTicksEach), expected.size());
    EXPECT_EQ(queue_->calls(), expected.size());  // never handed over twice
    const auto ids = enqueued();
    EXPECT_EQ(std::set<JobId>(ids.begin(), ids.end()), expected);
    EXPECT_EQ(ids.size(), expected.size());
}

TEST_F(PostgresSchedulerTest, ATickWhoseConnectionIsCutNeitherLosesNorDoublesAFiring) {
    std::vector<JobId> ids;
    for (int late : {300, 200, 100}) ids.push_back(ok_or_fail(sched_->at(ScheduleConformance::real_now_plus(-late), "jobs", "p", {})));
    clock_.follow_real(-std::chrono::hours(24));
    ok_or_fail(sched_->cron("minutely", "* * * * *", "jobs", "p", {}));
    auto recurring = ok_or_fail(sched_->list(std::nullopt, 10)).items;
    clock_.follow_real();
    ASSERT_EQ(recurring.size(), 4u);
    const JobId recurring_id = schedule::tick_job_id(ns_, "minutely", recurring.back().next_run);

    // Order of firing: the recurring row (a day old), then the one-shots.
    // Cut the tick's session while it waits for its third enqueue, after two
    // rows were settled inside its transaction.
    queue_->on_enqueue([this](std::size_t call) {
        if (call == 3) cut_idle_transactions();
    });
    auto cut = run_shared(sched_->tick());
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(cut.error().display(), "backend unavailable: database temporarily unavailable");
    EXPECT_TRUE(cut.error().retryable());
    EXPECT_EQ(ok_or_fail(sched_->list(std::nullopt, 10)).items.size(), 4u);  // nothing settled

    queue_->on_enqueue({});
    EXPECT_EQ(ok_or_fail(sched_->tick()), 4u);
    const auto after = enqueued();
    EXPECT_EQ(after, (std::vector<JobId>{recurring_id, ids[0], ids[1], ids[2]}));  // each once, nothing lost
    auto left = ok_or_fail(sched_->list(std::nullopt, 10)).items;
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].name, "minutely");
    EXPECT_TRUE(left[0].last_run.has_value());
    EXPECT_EQ(ok_or_fail(sched_->tick()), 0u);
    EXPECT_EQ(sql("SELECT count(*) FROM kelto_schedules WHERE app = " + app_literal()), "1");
}

// The same with the queue each client really has: two pools, two PostgreSQL
// queues, one job table. Counted in the table itself.
TEST_F(PostgresSchedulerTest, TwoClientsWithTheirOwnQueuesLeaveOneJobPerOccurrenceInTheJobTable) {
    auto make_client = [&] {
        auto pool = open_schedule_pool(db_->db.url());
        auto queue = std::make_shared<PostgresQueue>(ns_, pool, Duration::seconds(300), Duration::seconds(604'800));
        return std::make_shared<PostgresScheduler>(ns_, pool, queue, clock_.as_clock());
    };
    auto one = make_client();
    auto two = make_client();
    std::set<std::string> expected;
    for (int i = 0; i < 100; ++i)
        expected.insert(ok_or_fail(one->at(ScheduleConformance::real_now_plus(-300 + i), "jobs", "p", {})).to_string());
    clock_.follow_real(-std::chrono::hours(24));
    for (int i = 0; i < 20; ++i) ok_or_fail(two->cron("r" + std::to_string(i), "* * * * *", "jobs", "p", {}));
    for (const auto& item : ok_or_fail(one->list(std::nullopt, 1000)).items)
        if (item.cron_expr) expected.insert(schedule::tick_job_id(ns_, item.name, item.next_run).to_string());
    clock_.follow_real();

    EXPECT_EQ(ticked_at_once(*one, *two, 3), expected.size());
    const std::string stored_queue = "'" + ns_ + ":jobs'";
    EXPECT_EQ(sql("SELECT count(*) FROM kelto_jobs WHERE queue = " + stored_queue), std::to_string(expected.size()));
    std::set<std::string> ids;
    for (const auto& row : db_->db.rows("SELECT id::text FROM kelto_jobs WHERE queue = " + stored_queue))
        ids.insert(*row[0]);
    EXPECT_EQ(ids, expected);
}

TEST_F(PostgresSchedulerTest, ATickCutMidWayIntoTheRealQueueLeavesEveryJobOnce) {
    auto pool = open_schedule_pool(db_->db.url());
    auto real = std::make_shared<PostgresQueue>(ns_, pool, Duration::seconds(300), Duration::seconds(604'800));
    auto hooked = std::make_shared<HookedQueue>(real, [this](std::size_t call) {
        if (call == 4) cut_idle_transactions();
    });
    auto sched = std::make_shared<PostgresScheduler>(ns_, pool, hooked);
    std::set<std::string> expected;
    for (int i = 0; i < 6; ++i)
        expected.insert(ok_or_fail(sched->at(ScheduleConformance::real_now_plus(-60 + i), "jobs", "p", {})).to_string());
    auto cut = run_shared(sched->tick());
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(cut.error().display(), "backend unavailable: database temporarily unavailable");
    EXPECT_EQ(ok_or_fail(sched->list(std::nullopt, 10)).items.size(), 6u);  // nothing settled
    EXPECT_EQ(ok_or_fail(sched->tick()), 6u);
    EXPECT_EQ(ok_or_fail(sched->tick()), 0u);
    EXPECT_EQ(ok_or_fail(real->depth("jobs")).visible, 6u);
    std::set<std::string> ids;
    for (int i = 0; i < 6; ++i) {
        auto lease = ok_or_fail(real->dequeue("jobs", DequeueTiming{Duration::seconds(30), Duration::zero()}));
        ASSERT_TRUE(lease.has_value());
        ids.insert(lease->id.to_string());
    }
    EXPECT_EQ(ids, expected);
}

// The tick reads "due" from the database's clock and the next firing from the
// process clock. With the process clock behind, the next firing must still lie
// after the occurrence just fired, or the same occurrence comes due again.
TEST_F(PostgresSchedulerTest, ProcessClockBehindTheDatabaseDoesNotRepeatAFiring) {
    ok_or_fail(sched_->cron("minutely", "* * * * *", "jobs", "p", {}));
    sql("UPDATE kelto_schedules SET next_run = date_trunc('minute', now()) - interval '1 minute' WHERE app = " +
        app_literal() + " RETURNING 1");
    const auto due = ok_or_fail(sched_->list(std::nullopt, 10)).items.at(0).next_run;
    clock_.follow_real(-std::chrono::minutes(5));

    EXPECT_EQ(ok_or_fail(sched_->tick()), 1u);
    const auto moved = ok_or_fail(sched_->list(std::nullopt, 10)).items.at(0);
    EXPECT_EQ(moved.next_run.secs, due.secs + 60);
    ASSERT_EQ(enqueued().size(), 1u);
    EXPECT_EQ(enqueued()[0], schedule::tick_job_id(ns_, "minutely", due));
    // Later ticks on the same slow clock move on, occurrence by occurrence.
    ok_or_fail(sched_->tick());
    const auto ids = enqueued();
    EXPECT_EQ(std::set<JobId>(ids.begin(), ids.end()).size(), ids.size());
    EXPECT_EQ(queue_->calls(), ids.size());
}

TEST_F(PostgresSchedulerTest, RowsLockedByAnotherTickAreSkippedNotAwaited) {
    const JobId id = ok_or_fail(sched_->at(ScheduleConformance::real_now_plus(-10), "jobs", "p", {}));
    PGconn* holder = PQconnectdb(db_->db.url().c_str());
    PQclear(PQexec(holder, "BEGIN"));
    PGresult* locked = PQexec(holder, ("SELECT name FROM kelto_schedules WHERE app = " + app_literal() +
                                       " FOR UPDATE").c_str());
    ASSERT_EQ(PQntuples(locked), 1);
    PQclear(locked);
    EXPECT_EQ(ok_or_fail(sched_->tick()), 0u);
    EXPECT_TRUE(queue_->jobs().empty());
    PQclear(PQexec(holder, "COMMIT"));
    PQfinish(holder);
    EXPECT_EQ(ok_or_fail(sched_->tick()), 1u);
    EXPECT_EQ(enqueued(), std::vector<JobId>{id});
}

TEST_F(PostgresSchedulerTest, OneTickHandlesAtMostAThousandRowsOldestFirst) {
    sql("INSERT INTO kelto_schedules (name, kind, target_queue, payload, job_id, next_run, app) "
        "SELECT 'at:' || g, 'at', 'jobs', '', gen_random_uuid(), now() - make_interval(secs => 3000 - g), " +
        app_literal() + " FROM generate_series(1, 1500) g RETURNING 1");
    EXPECT_EQ(ok_or_fail(sched_->tick()), 1000u);
    EXPECT_EQ(sql("SELECT min(substr(name, 4)::int) FROM kelto_schedules WHERE app = " + app_literal()), "1001");
    EXPECT_EQ(ok_or_fail(sched_->tick()), 500u);
    EXPECT_EQ(queue_->jobs().size(), 1500u);
    EXPECT_EQ(sql("SELECT count(*) FROM kelto_schedules WHERE app = " + app_literal()), "0");
}

TEST_F(PostgresSchedulerTest, RowsOutsideTheRulesAreListedAndRetiredByTheTick) {
    // A recurring row without an expression, one whose expression no longer
    // parses, and a one-shot more than an hour late.
    sql("INSERT INTO kelto_schedules (name, kind, cron_expr, target_queue, payload, next_run, app) VALUES "
        "('no-expr', 'cron', NULL, '" + ns_ + ":jobs', 'x', now() - interval '1 minute', " + app_literal() + "), "
        "('bad-expr', 'cron', 'nonsense', '" + ns_ + ":jobs', 'x', now() - interval '2 hours', " + app_literal() + ") "
        "RETURNING 1");
    auto page = ok_or_fail(sched_->list(std::nullopt, 10));
    ASSERT_EQ(page.items.size(), 2u);
    EXPECT_EQ(page.items[0].name, "bad-expr");
    EXPECT_EQ(page.items[1].cron_expr, std::string());  // a recurring row: an empty expression
    EXPECT_EQ(page.items[1].queue, "jobs");

    EXPECT_EQ(ok_or_fail(sched_->tick()), 1u);  // the minute-old row fires once, the late one is dropped
    ASSERT_EQ(queue_->jobs().size(), 1u);
    EXPECT_TRUE(ok_or_fail(sched_->list(std::nullopt, 10)).items.empty());
}

TEST_F(PostgresSchedulerTest, StoredMaxAttemptsOutsideTheQueuesRangeFailsTheTickUnchanged) {
    // Only rows written around the scheduler can hold such values now.
    sql("INSERT INTO kelto_schedules (name, kind, target_queue, payload, job_id, next_run, app, max_attempts) VALUES "
        "('at:x', 'at', 'jobs', '', gen_random_uuid(), now() - interval '1 minute', " + app_literal() + ", -4) "
        "RETURNING 1");
    auto r = run_shared(sched_->tick());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "invalid input: max_attempts must be in 1..=1000");
    EXPECT_EQ(sql("SELECT count(*) FROM kelto_schedules WHERE app = " + app_literal()), "1");
}

TEST_F(PostgresSchedulerTest, OperationsAreObservedEvenWhenTheyFailValidation) {
    auto rec = std::make_shared<obs::CapturingRecorder>();
    obs::ScopedRecorder scoped(rec);
    EXPECT_FALSE(run_shared(sched_->cron("", "* * * * *", "jobs", "p", {})).has_value());
    ok_or_fail(sched_->cron("named", "@daily", "mail", "p", {}));
    const JobId id = ok_or_fail(sched_->at(ScheduleConformance::real_now_plus(60), "mail", "p", {}));
    EXPECT_TRUE(ok_or_fail(sched_->cancel_at(id)));
    ok_or_fail(sched_->list(std::nullopt, 10));
    ok_or_fail(sched_->tick());

    auto count = [&](const char* op, const char* outcome) {
        return rec->counter_total("kelto_ops_total", {{"primitive", "schedule"}, {"op", op}, {"outcome", outcome}});
    };
    EXPECT_EQ(count("cron", "invalid"), 1);
    EXPECT_EQ(count("cron", "ok"), 1);
    EXPECT_EQ(count("at", "ok"), 1);
    EXPECT_EQ(count("cancel", "ok"), 1);  // cancel_at counts as cancel
    EXPECT_EQ(count("list", "ok"), 1);
    EXPECT_EQ(count("tick", "ok"), 1);

    bool saw_at = false;
    for (const auto& span : rec->spans()) {
        EXPECT_EQ(span.target, "keltolib::schedule::postgres");
        if (span.name != "kelto.schedule.at") continue;
        saw_at = true;
        EXPECT_EQ(std::get<std::string>(*span.field("schedule.name")), schedule::at_name(id));
        EXPECT_EQ(std::get<std::string>(*span.field("schedule.queue")), "mail");
    }
    EXPECT_TRUE(saw_at);
}

TEST_F(PostgresSchedulerTest, AnUnreachableDatabaseIsARetryableUnavailableError) {
    auto dead = std::make_shared<PostgresScheduler>(
        ns_, pg::test::make_pool(pg::test::kUnreachableUrl, {.acquire_timeout = Duration::seconds(2)}), queue_);
    auto ticked = run_shared(dead->tick());
    ASSERT_FALSE(ticked.has_value());
    EXPECT_EQ(ticked.error().display(), "backend unavailable: database temporarily unavailable");
    EXPECT_TRUE(ticked.error().retryable());
    auto listed = run_shared(dead->list(std::nullopt, 1));
    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ(listed.error().kind(), Error::Kind::Unavailable);
    // Validation still comes first.
    auto bad = run_shared(dead->cron("x", "* * * * *", "", "p", {}));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message(), "target queue must not be empty");
}

// A pool the server lets open one connection only (its role's cap, as a
// server with one free slot would), shared by the scheduler and the queue:
// the tick enqueues on its own transaction's connection instead of waiting
// for a second one, and the jobs commit with it.
TEST_F(PostgresSchedulerTest, ATickOnAPoolOfOneConnectionEnqueuesOnItsOwn) {
    const std::string server = *test_server_url();
    CappedRole role(server, 1);
    TestDatabase db(server);
    role.work_in(db);
    DatabaseConfig cfg;
    cfg.max_connections = 4;
    cfg.acquire_timeout = Duration::seconds(10);
    auto pool = open_pool(role.url_of(db.url()), cfg);
    auto migrated = run_shared(pg::run_migrations(pool));
    ASSERT_TRUE(migrated) << migrated.error().display();
    auto queue = std::make_shared<PostgresQueue>(ns_, pool, Duration::seconds(300), Duration::seconds(604'800));
    auto sched = std::make_shared<PostgresScheduler>(ns_, pool, queue);
    std::set<std::string> expected;
    for (int late : {120, 60})
        expected.insert(ok_or_fail(sched->at(ScheduleConformance::real_now_plus(-late), "jobs", "p", {})).to_string());

    EXPECT_EQ(ok_or_fail(sched->tick()), 2u);
    EXPECT_EQ(ok_or_fail(queue->depth("jobs")).visible, 2u);
    std::set<std::string> ids;
    for (const auto& row : db.rows("SELECT id::text FROM kelto_jobs")) ids.insert(*row[0]);
    EXPECT_EQ(ids, expected);
    EXPECT_TRUE(ok_or_fail(sched->list(std::nullopt, 10)).items.empty());
    EXPECT_EQ(pool->status().open, 1u);
}

TEST_F(PostgresSchedulerTest, ReportsItselfAsADurableBackend) {
    EXPECT_EQ(describe_backend(*sched_), (BackendInfo{"schedule", "postgres", true, "none"}));
}

}  // namespace
}  // namespace kelto::test
