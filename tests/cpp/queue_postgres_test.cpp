#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "obs/capturing_recorder.hpp"

#include "pg/migrations/runner.hpp"
#include "pg/pool.hpp"
#include "queue/postgres_queue.hpp"
#include "queue_conformance.hpp"
#include "support/lock_waits.hpp"
#include "support/pg_support.hpp"

namespace kelto {
namespace {

using test::run_shared;

using test::open_pool;

// One migrated database shared by every PostgreSQL queue test of this run.
test::SharedDatabase* shared_db() {
    static const auto db = test::SharedDatabase::on_test_server();
    return db.get();
}

std::vector<test::QueueHarness> postgres_harnesses() {
    return {test::QueueHarness{"Postgres",
                               [](std::string ns, test::QueueSettings s) {
                                   return std::make_shared<PostgresQueue>(std::move(ns), shared_db()->pool,
                                                                          s.dedup_window, s.retention);
                               },
                               /*on_test_server=*/true}};
}

}  // namespace
}  // namespace kelto

namespace kelto::test {
INSTANTIATE_TEST_SUITE_P(Postgres, QueueConformance, ::testing::ValuesIn(postgres_harnesses()),
                         [](const auto& info) { return info.param.name; });
}  // namespace kelto::test

namespace kelto {
namespace {

using test::depth_of;
using Kind = Error::Kind;

class PostgresQueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        KELTO_SKIP_WITHOUT_TEST_SERVER();
        db_ = shared_db();
        ns_ = "pgqqc" + test::random_namespace(10);
        queue_ = std::make_shared<PostgresQueue>(ns_, db_->pool, Duration::seconds(300), Duration::seconds(604'800));
    }

    std::shared_ptr<PostgresQueue> on_pool(std::shared_ptr<pg::Pool> pool) const {
        return std::make_shared<PostgresQueue>(ns_, std::move(pool), Duration::seconds(300), Duration::seconds(604'800));
    }

    template <class T>
    static T ok(asio::awaitable<Result<T>> op) {
        auto r = run_shared(std::move(op));
        EXPECT_TRUE(r.has_value()) << r.error().display();
        return std::move(r).value();
    }
    static Lease lease_of(Queue& q, std::string queue, Duration visibility = Duration::seconds(30)) {
        auto r = run_shared(q.dequeue(std::move(queue), DequeueTiming{visibility, Duration::zero()}));
        EXPECT_TRUE(r && r->has_value());
        return r && r->has_value() ? **r : Lease{};
    }

    test::SharedDatabase* db_ = nullptr;
    std::string ns_;
    std::shared_ptr<PostgresQueue> queue_;
};

// A nack whose lease is gone answers from the connection its transaction
// holds: a pool of one connection still says "lease lost", not "unavailable".
TEST_F(PostgresQueueTest, LostLeaseNackNeedsNoSecondConnection) {
    DatabaseConfig cfg;
    cfg.max_connections = 1;
    cfg.acquire_timeout = Duration::millis(500);
    auto q = on_pool(open_pool(db_->db.url(), cfg));
    ok(q->enqueue("jobs", "p", {}));
    Lease lease = lease_of(*q, "jobs");
    Lease stale = lease;
    stale.lease_token[0] ^= 0xff;
    auto r = run_shared(q->nack(stale, std::nullopt));
    EXPECT_TRUE(test::failed_with(r, Kind::Precondition, "lease lost: another worker owns this job"));
    ok(q->ack(lease));
    r = run_shared(q->nack(lease, std::nullopt));
    EXPECT_TRUE(test::failed_with(r, Kind::Precondition, "lease lost: another worker owns this job"));
    Lease gone = lease;
    gone.id = *JobId::random_v4();
    EXPECT_EQ(run_shared(q->nack(gone, std::nullopt)).error().kind(), Kind::NotFound);
    EXPECT_EQ(run_shared(q->heartbeat(gone)).error().kind(), Kind::NotFound);
}

// A given id that clashed with a row deleted before it could be read back is
// free again: the insert is retried instead of blaming another queue.
TEST_F(PostgresQueueTest, ClashWithAVanishedRowRetriesTheInsert) {
    const JobId id = *JobId::random_v4();
    int probes = 0;
    queue_->set_conflict_probe([&](const JobId& clashed) {
        ++probes;
        db_->db.exec("DELETE FROM kelto_jobs WHERE id = '" + clashed.to_string() + "'");
    });
    EnqueueOptions given;
    given.job_id = id;
    EXPECT_EQ(ok(queue_->enqueue("jobs", "first", given)), id);
    EXPECT_EQ(ok(queue_->enqueue("jobs", "second", given)), id);
    EXPECT_EQ(probes, 1);
    Lease lease = lease_of(*queue_, "jobs");
    EXPECT_EQ(lease.id, id);
    EXPECT_EQ(lease.payload, "second");

    // The same inside the dedup transaction; the slot stays with the job.
    given.dedup_id = "d";
    ok(queue_->ack(lease));
    EXPECT_EQ(ok(queue_->enqueue("other", "third", given)), id);
    EXPECT_EQ(probes, 2);
    EXPECT_EQ(ok(queue_->depth("other")), depth_of(1, 0, 0));
    EnqueueOptions again;
    again.dedup_id = "d";
    EXPECT_EQ(ok(queue_->enqueue("other", "fourth", again)), id);
}

// Leases that run out while reclaims run must each count once: every job gets
// exactly max_attempts deliveries in its queue and again in its dead-letter
// queue, and no delivery number passes max_attempts.
TEST_F(PostgresQueueTest, ReclaimNeverHandsOutADeliveryPastTheMaximum) {
    constexpr int kJobs = 30;
    constexpr std::uint32_t kMax = 3;
    EnqueueOptions opts;
    opts.max_attempts = kMax;
    for (int i = 0; i < kJobs; ++i) ok(queue_->enqueue("race", std::to_string(i), opts));

    std::mutex mutex;
    std::map<std::pair<std::string, JobId>, std::vector<std::uint32_t>> seen;
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int w = 0; w < 6; ++w)
        threads.emplace_back([&, w] {
            const std::string name = w % 2 ? "race" : "race.dlq";
            while (!stop) {
                // Leases of a few milliseconds: they run out all the time, also mid-reclaim.
                auto r = run_shared(queue_->dequeue(name, DequeueTiming{Duration::millis(3), Duration::zero()}));
                if (!r) continue;
                if (!r->has_value()) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    continue;
                }
                std::lock_guard lock(mutex);
                seen[{(*r)->queue, (*r)->id}].push_back((*r)->attempt);
            }
        });
    threads.emplace_back([&] {
        while (!stop) (void)run_shared(queue_->maintain());
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        auto a = run_shared(queue_->depth("race"));
        auto b = run_shared(queue_->depth("race.dlq"));
        if (a && b && *a == depth_of(0, 0, 0) && *b == depth_of(0, 0, 0)) break;
        if (std::chrono::steady_clock::now() > deadline) break;
    }
    stop = true;
    for (auto& t : threads) t.join();

    EXPECT_EQ(seen.size(), static_cast<std::size_t>(2 * kJobs));
    for (const auto& [key, attempts] : seen) {
        std::vector<std::uint32_t> sorted = attempts;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(sorted, (std::vector<std::uint32_t>{1, 2, 3})) << key.first << " " << key.second.to_string();
    }
}

// Reclaims run side by side over the same expired leases: every dequeue for
// its queue, every process's maintain for all. Here a session holds the
// second of two leases and then asks for the first, as a reclaim whose plan
// visits them in the other order does. A reclaim that took the first and
// waited for the second deadlocked with it; one that passes over the held
// lease never waits, and the next reclaim takes that lease.
TEST_F(PostgresQueueTest, ReclaimsPassOverLeasesAnotherStatementHoldsAndNeverDeadlock) {
    struct Case {
        const char* name;
        std::function<Status(PostgresQueue&)> reclaim;
    };
    const Case cases[] = {
        {"maintain", [](PostgresQueue& q) { return run_shared(q.maintain()); }},
        {"dequeue",
         [](PostgresQueue& q) -> Status {
             auto r = run_shared(q.dequeue("held", DequeueTiming{Duration::seconds(30), Duration::zero()}));
             if (!r) return std::move(r).error();
             EXPECT_TRUE(r->has_value() && (*r)->attempt == 2) << "the lease reclaimed is handed out again";
             return kelto::ok();
         }},
    };
    const auto state_of = [&](const JobId& id) {
        return db_->db.value("SELECT status || ' ' || attempts FROM kelto_jobs WHERE id = '" + id.to_string() + "'");
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The first lease comes first in every order a plan may visit them:
        // by id, by place in the table, by end of lease.
        JobId first = *JobId::random_v4(), second = *JobId::random_v4();
        if (second < first) std::swap(first, second);
        for (const JobId& id : {first, second}) {
            EnqueueOptions opts;
            opts.max_attempts = 3;
            opts.job_id = id;
            ok(queue_->enqueue("held", "p", opts));
        }
        for (const JobId& id : {first, second}) EXPECT_EQ(lease_of(*queue_, "held").id, id);
        for (const auto& [id, ago] : {std::pair{first, "2"}, std::pair{second, "1"}})
            db_->db.exec("UPDATE kelto_jobs SET leased_until = now() - interval '" + std::string(ago) +
                         " seconds' WHERE id = '" + id.to_string() + "'");

        test::OutsideRowLock holder(db_->db.url(), "SELECT 1 FROM kelto_jobs WHERE id = $1 FOR UPDATE",
                                    {second.to_string()});
        ASSERT_TRUE(holder.held());
        test::CallBesideHeldRows<Status> reclaim(db_->db, [&] { return c.reclaim(*queue_); });
        EXPECT_TRUE(reclaim.ends_without_waiting()) << "the reclaim waited for the held lease";
        EXPECT_TRUE(holder.lock_more("SELECT 1 FROM kelto_jobs WHERE id = $1 FOR UPDATE", {first.to_string()}));
        holder.release();
        const Status reclaimed = reclaim.outcome();
        ASSERT_TRUE(reclaimed) << reclaimed.error().display();

        // The reclaim took the lease it could lock and left the held one.
        EXPECT_EQ(state_of(first), c.name == std::string("maintain") ? "available 1" : "leased 1");
        EXPECT_EQ(state_of(second), "leased 0");
        // The next reclaim takes it.
        ASSERT_TRUE(run_shared(queue_->maintain()));
        EXPECT_EQ(state_of(second), "available 1");
        db_->db.exec("DELETE FROM kelto_jobs WHERE id IN ('" + first.to_string() + "', '" + second.to_string() + "')");
    }
}

// Another process's maintain, or an enqueue taking a lapsed slot, may hold a
// row a purge would delete: the purge passes over it.
TEST_F(PostgresQueueTest, PurgesPassOverRowsOthersHold) {
    struct Case {
        const char* what;
        std::string insert;  // $k: the row's key
        const char* held_select;
        std::string count_left;
    };
    const std::string stored = ns_ + ":purged";
    const Case cases[] = {
        {"done jobs",
         "INSERT INTO kelto_jobs (id, queue, payload, status, max_attempts, completed_at) VALUES ($k, '" + stored +
             "', '', 'done', 1, now() - interval '2 days')",
         "SELECT 1 FROM kelto_jobs WHERE id = $1 FOR UPDATE",
         "SELECT count(*) FROM kelto_jobs WHERE queue = '" + stored + "'"},
        {"dedup slots",
         "INSERT INTO kelto_job_dedup (queue, dedup_id, job_id, expires_at) VALUES ('" + stored +
             "', $k, gen_random_uuid(), now() - interval '1 s')",
         "SELECT 1 FROM kelto_job_dedup WHERE dedup_id = $1 FOR UPDATE",
         "SELECT count(*) FROM kelto_job_dedup WHERE queue = '" + stored + "'"},
    };
    auto q = std::make_shared<PostgresQueue>(ns_, db_->pool, Duration::seconds(300), Duration::seconds(3600));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> keys;
        for (int i = 0; i < 3; ++i) {
            keys.push_back(JobId::random_v4()->to_string());
            std::string sql = c.insert;
            sql.replace(sql.find("$k"), 2, "'" + keys.back() + "'");
            db_->db.exec(sql);
        }
        test::expect_purge_passes_over_held_row(
            db_->db, [&] { return run_shared(q->maintain()); }, c.held_select, {keys[1]}, c.count_left, 3);
    }
}

TEST_F(PostgresQueueTest, EveryOperationIsUnavailableWhileTheDatabaseIsDown) {
    auto q = on_pool(pg::test::make_pool(pg::test::kUnreachableUrl,
                                         {.max_connections = 2, .acquire_timeout = Duration::millis(500)}));
    Lease lease;
    lease.id = *JobId::random_v4();
    lease.queue = "jobs";
    std::vector<std::pair<const char*, Status>> outcomes;
    auto status_of = [](auto r) -> Status {
        if (r) return kelto::ok();
        return std::move(r).error();
    };
    auto t0 = std::chrono::steady_clock::now();
    outcomes.emplace_back("dequeue", status_of(run_shared(q->dequeue("jobs", DequeueTiming{Duration::seconds(5),
                                                                                         Duration::seconds(60)}))));
    // No polling on for the 60 s wait; the bound leaves room for a busy machine.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
    outcomes.emplace_back("enqueue", status_of(run_shared(q->enqueue("jobs", "p", {}))));
    EnqueueOptions dedup;
    dedup.dedup_id = "d";
    outcomes.emplace_back("enqueue dedup", status_of(run_shared(q->enqueue("jobs", "p", dedup))));
    outcomes.emplace_back("ack", run_shared(q->ack(lease)));
    outcomes.emplace_back("nack", run_shared(q->nack(lease, std::nullopt)));
    outcomes.emplace_back("heartbeat", run_shared(q->heartbeat(lease)));
    outcomes.emplace_back("depth", status_of(run_shared(q->depth("jobs"))));
    outcomes.emplace_back("maintain", run_shared(q->maintain()));
    for (const auto& [what, st] : outcomes) {
        SCOPED_TRACE(what);
        ASSERT_FALSE(st.has_value());
        EXPECT_EQ(st.error().kind(), Kind::Unavailable);
        EXPECT_EQ(st.error().message(), "database temporarily unavailable");
        EXPECT_TRUE(st.error().retryable());
    }
}

TEST_F(PostgresQueueTest, TwoClientsShareTheQueueAndOneJobGoesToOne) {
    auto other = on_pool(open_pool(db_->db.url()));
    ok(queue_->enqueue("shared", "p", {}));
    auto a = std::async(std::launch::async, [&] {
        return run_shared(queue_->dequeue("shared", DequeueTiming{Duration::seconds(30), Duration::millis(500)}));
    });
    auto b = std::async(std::launch::async, [&] {
        return run_shared(other->dequeue("shared", DequeueTiming{Duration::seconds(30), Duration::millis(500)}));
    });
    auto ra = a.get();
    auto rb = b.get();
    ASSERT_TRUE(ra && rb);
    EXPECT_EQ(ra->has_value() + rb->has_value(), 1);
}

TEST_F(PostgresQueueTest, OperationsOpenSpansAndRecordMetricsButMaintainDoesNot) {
    auto rec = std::make_shared<obs::CapturingRecorder>();
    obs::ScopedRecorder scoped(rec);
    JobId id = ok(queue_->enqueue("observed", "four", {}));
    Lease lease = lease_of(*queue_, "observed");
    ok(queue_->heartbeat(lease));
    ok(queue_->ack(lease));
    EXPECT_FALSE(run_shared(queue_->depth("")).has_value());
    ok(queue_->maintain());

    auto spans = rec->spans();
    std::map<std::string, obs::SpanRecord> by_name;
    for (auto& s : spans) by_name[s.name] = s;
    ASSERT_EQ(spans.size(), 5u);
    const auto& enq = by_name.at("kelto.queue.enqueue");
    EXPECT_EQ(enq.target, "keltolib::queue::postgres");
    EXPECT_EQ(std::get<std::string>(*enq.field("queue")), "observed");
    EXPECT_EQ(std::get<std::uint64_t>(*enq.field("payload_bytes")), 4u);
    EXPECT_EQ(std::get<bool>(*enq.field("dedup_hit")), false);
    EXPECT_EQ(std::get<std::string>(*enq.field("outcome")), "ok");
    const auto& deq = by_name.at("kelto.queue.dequeue");
    EXPECT_EQ(std::get<std::string>(*deq.field("job.id")), id.to_string());
    EXPECT_EQ(std::get<std::uint64_t>(*deq.field("job.attempt")), 1u);
    EXPECT_EQ(std::get<std::uint64_t>(*deq.field("visibility_timeout_ms")), 30'000u);
    EXPECT_EQ(std::get<std::string>(*by_name.at("kelto.queue.ack").field("job.id")), id.to_string());
    const auto& depth = by_name.at("kelto.queue.depth");
    EXPECT_EQ(std::get<std::string>(*depth.field("outcome")), "invalid");
    EXPECT_EQ(std::get<std::string>(*depth.field("error.variant")), "invalid");

    EXPECT_EQ(rec->counter_total("kelto_ops_total", {{"primitive", "queue"}}), 5.0);
    EXPECT_EQ(rec->counter_total("kelto_ops_total", {{"op", "heartbeat"}, {"outcome", "ok"}}), 1.0);
    EXPECT_EQ(rec->counter_total("kelto_errors_total", {{"op", "depth"}}), 1.0);

    // A long-poll its caller dropped was abandoned, not failed: no outcome, no metric.
    rec->clear();
    auto outcome = test::cancel_midway(queue_->dequeue("observed", DequeueTiming{Duration::seconds(30), Duration::seconds(20)}),
                                       std::chrono::milliseconds(300), std::chrono::seconds(2));
    ASSERT_TRUE(outcome.completed);
    EXPECT_EQ(rec->counter_total("kelto_ops_total"), 0.0);
    EXPECT_EQ(rec->counter_total("kelto_errors_total"), 0.0);
}

}  // namespace
}  // namespace kelto
