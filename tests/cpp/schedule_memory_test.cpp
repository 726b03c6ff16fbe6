/*
 * Tests the in-process scheduler: it is registered with the shared schedule conformance suite,
 * then checked directly on a frozen test clock with a recording queue. The fixture builds a fresh
 * queue and a scheduler under namespace "app" on each SetUp, and its helpers run each awaitable to
 * completion, failing the test on an error result. The cases cover which late occurrences fire,
 * how a failed enqueue splits one tick into settled entries and claims held for 30 seconds,
 * changes made while a tick is inside an enqueue, concurrent ticks, byte-ordered listing and the
 * backend description.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "queue/memory_queue.hpp"
#include "schedule/memory_scheduler.hpp"
#include "schedule/schedule_rules.hpp"
#include "schedule_conformance.hpp"
#include "support/backend_info.hpp"

namespace kelto::test {

// Runs every conformance case against the memory backend; the harness supplies one factory for the
// scheduler and one for the queue, and its name "Memory" names the instantiation.
INSTANTIATE_TEST_SUITE_P(Memory, ScheduleConformance,
                         ::testing::Values(ScheduleHarness{
                             "Memory",
                             [](std::string ns, std::shared_ptr<Queue> queue, ScheduleClock clock) {
                                 return std::make_shared<MemoryScheduler>(std::move(ns), std::move(queue),
                                                                          std::move(clock));
                             },
                             [](std::string ns) -> std::shared_ptr<Queue> {
                                 return std::make_shared<MemoryQueue>(std::move(ns), Duration::seconds(300),
                                                                      Duration::seconds(604'800));
                             }}),
                         [](const auto& info) { return info.param.name; });

namespace {

// Days since the epoch times 86,400 plus the time of day; utc(2024, 1, 2, 0, 30) is midnight of
// 2024-01-02 plus 1,800 s.
CronTime utc(std::int64_t y, unsigned mo, unsigned d, unsigned h = 0, unsigned mi = 0, unsigned s = 0,
             std::uint32_t nanos = 0) {
    return CronTime{days_from_civil(y, mo, d) * 86'400 + h * 3600 + mi * 60 + s, nanos};
}

// Seconds may be negative, as in plus(start, -50); only one carry is made, so nanos below one
// second on a normalized time give a normalized result: plus(t, 29, 999'999'999) lies one
// nanosecond before t + 30 s.
CronTime plus(CronTime t, std::int64_t secs, std::uint32_t nanos = 0) {
    t.secs += secs;
    t.nanos += nanos;
    if (t.nanos >= 1'000'000'000) t.nanos -= 1'000'000'000, ++t.secs;
    return t;
}

class MemorySchedulerTest : public ::testing::Test {
protected:
    // The lateness table calls this again for each row, replacing queue and scheduler while clock_
    // is kept and frozen anew.
    void SetUp() override {
        queue_ = std::make_shared<RecordingQueue>();
        sched_ = std::make_shared<MemoryScheduler>("app", queue_, clock_.as_clock());
    }

    // Memory operations complete without suspending: a private io_context will do,
    // also from inside a queue hook that runs in the middle of a tick.
    template <class T>
    static T now_or_fail(asio::awaitable<Result<T>> op) {
        auto r = block_on(std::move(op));
        EXPECT_TRUE(r.has_value()) << r.error().display();
        // On an error the failure is recorded and a default T comes back, so the rest of the test
        // still runs.
        return r ? *r : T{};
    }
    std::uint64_t tick() { return now_or_fail(sched_->tick()); }
    std::vector<JobId> enqueued() const {
        std::vector<JobId> out;
        // Job ids in enqueue order; this relies on each recorded job carrying an id.
        for (const auto& job : queue_->jobs()) out.push_back(*job.options.job_id);
        return out;
    }
    // Scans from the start of a listing of up to 10,000 entries; an absent result means the entry
    // is gone, as a one-shot is once ticked.
    std::optional<ScheduleInfo> find(const std::string& name) {
        for (auto& item : now_or_fail(sched_->list(std::nullopt, 10'000)).items)
            if (item.name == name) return item;
        return std::nullopt;
    }

    TestClock clock_;
    std::shared_ptr<RecordingQueue> queue_;
    std::shared_ptr<MemoryScheduler> sched_;
};

// The lateness rules end to end, on a clock the test sets: one tick of one
// schedule per row, from creation at `created` to a tick at `ticked`.
TEST_F(MemorySchedulerTest, LatenessTableOnAnInjectedClock) {
    struct Case {
        std::string what;
        std::optional<std::string> expr;  // absent: a one-shot due at `created`
        CronTime created, ticked;
        bool fires;
        std::optional<CronTime> fire_time, next_run;
    };
    // Daily created at noon is due at midnight: ticked 30 minutes late it fires, 90 minutes late
    // it does not, yet next_run moves to the following midnight in both. Hourly idle for three
    // days fires its first occurrence (10:00) once and skips ahead to 11:00 on the fourth day
    // rather than catching up.
    const std::vector<Case> cases = {
        {"daily first ticked at 00:30", "@daily", utc(2024, 1, 1, 12), utc(2024, 1, 2, 0, 30), true, utc(2024, 1, 2),
         utc(2024, 1, 3)},
        {"daily first ticked at 01:30", "@daily", utc(2024, 1, 1, 12), utc(2024, 1, 2, 1, 30), false, utc(2024, 1, 2),
         utc(2024, 1, 3)},
        {"hourly idle for three days", "@hourly", utc(2024, 1, 1, 9, 15), utc(2024, 1, 4, 10, 20), true,
         utc(2024, 1, 1, 10), utc(2024, 1, 4, 11)},
        {"every five minutes, ticked on the dot", "*/5 * * * *", utc(2024, 1, 1, 9, 59), utc(2024, 1, 1, 10, 5), true,
         utc(2024, 1, 1, 10), utc(2024, 1, 1, 10, 10)},
        {"one-shot ten minutes late", std::nullopt, utc(2024, 1, 1), utc(2024, 1, 1, 0, 10), true, utc(2024, 1, 1),
         std::nullopt},
        {"one-shot two hours late", std::nullopt, utc(2024, 1, 1), utc(2024, 1, 1, 2), false, utc(2024, 1, 1),
         std::nullopt},
        // Whole seconds here: 3600.5 s late still fires.
        {"one-shot 3600.5 s late", std::nullopt, utc(2024, 1, 1), plus(utc(2024, 1, 1), 3600, 500'000'000), true,
         utc(2024, 1, 1), std::nullopt},
        {"one-shot 3601 s late", std::nullopt, utc(2024, 1, 1), plus(utc(2024, 1, 1), 3601), false, utc(2024, 1, 1),
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        clock_.freeze(c.created);
        std::string name = "s";
        if (c.expr) {
            now_or_fail(sched_->cron(name, *c.expr, "jobs", "p", std::nullopt));
        } else {
            // A one-shot is found in the listing under a name derived from its job id.
            name = schedule::at_name(now_or_fail(sched_->at(c.created, "jobs", "p", std::nullopt)));
        }
        ASSERT_EQ(find(name)->next_run, c.fire_time);
        clock_.freeze(c.ticked);
        EXPECT_EQ(tick(), c.fires ? 1u : 0u);
        auto jobs = queue_->jobs();
        ASSERT_EQ(jobs.size(), c.fires ? 1u : 0u);
        if (c.fires && c.expr) {
            // Recurring occurrences get an id fixed by namespace, name and occurrence time, so the
            // same occurrence always maps to the same job.
            EXPECT_EQ(jobs[0].options.job_id, schedule::tick_job_id("app", name, *c.fire_time));
        }
        auto after = find(name);
        // Per these rows a one-shot leaves the listing after the tick whether it fired or was too
        // late.
        if (!c.next_run) {
            EXPECT_FALSE(after.has_value());
            continue;
        }
        ASSERT_TRUE(after.has_value());
        EXPECT_EQ(after->next_run, *c.next_run);
        // last_run is the tick time even when the occurrence was too late to fire, as in the 01:30
        // daily row.
        EXPECT_EQ(after->last_run, c.ticked);
    }
}

TEST_F(MemorySchedulerTest, AFailedEnqueueSettlesWhatCameBeforeAndLeavesTheRestClaimedFor30Seconds) {
    const CronTime start = utc(2024, 3, 1, 12);
    std::vector<JobId> ids;
    // Five one-shots due 50 down to 46 seconds before start, ids in due order.
    for (int i = 0; i < 5; ++i) ids.push_back(now_or_fail(sched_->at(plus(start, -50 + i), "jobs", "p", {})));
    clock_.freeze(start);
    // Enqueue calls count from 1: calls 1 and 2 succeed and call 3 fails, so ids[2] is the failing
    // one.
    queue_->fail_at(3);
    auto failed = block_on(sched_->tick());
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().display(), "backend unavailable: queue down");
    EXPECT_EQ(enqueued(), (std::vector<JobId>{ids[0], ids[1]}));
    EXPECT_FALSE(find(schedule::at_name(ids[0])).has_value());  // settled: fired and removed
    auto third = find(schedule::at_name(ids[2]));
    ASSERT_TRUE(third.has_value());
    // Its due time, start minus 48 s, is left as it was.
    EXPECT_EQ(third->next_run, plus(start, -48));

    // Ten seconds on, only the entry whose claim was given back is free.
    clock_.freeze(plus(start, 10));
    // At 10 s ids[3] and ids[4] are still held by the failed tick.
    EXPECT_EQ(tick(), 1u);
    EXPECT_EQ(enqueued(), (std::vector<JobId>{ids[0], ids[1], ids[2]}));
    // 30 s after the failed tick the abandoned claims are taken over.
    clock_.freeze(plus(start, 29, 999'999'999));
    EXPECT_EQ(tick(), 0u);
    clock_.freeze(plus(start, 30));
    EXPECT_EQ(tick(), 2u);
    EXPECT_EQ(enqueued(), ids);
}

TEST_F(MemorySchedulerTest, WithoutAnEarlierRetryTheNextTickAfter30SecondsFiresTheRest) {
    const CronTime start = utc(2024, 3, 1, 12);
    std::vector<JobId> ids;
    for (int i = 0; i < 5; ++i) ids.push_back(now_or_fail(sched_->at(plus(start, -50 + i), "jobs", "p", {})));
    clock_.freeze(start);
    queue_->fail_at(3);
    ASSERT_FALSE(block_on(sched_->tick()).has_value());
    clock_.freeze(plus(start, 31));
    // The failed entry and both abandoned claims fire together in one tick.
    EXPECT_EQ(tick(), 3u);
    EXPECT_EQ(enqueued(), ids);
    EXPECT_TRUE(now_or_fail(sched_->list(std::nullopt, 100)).items.empty());
}

TEST_F(MemorySchedulerTest, ReplacingOrCancellingAClaimedEntryMidTickIsRespected) {
    const CronTime start = utc(2024, 3, 1, 12, 0, 30);
    // Created at 11:30, the every-minute entry is due at 11:31 and the one-shot at 11:59; both are
    // within an hour of the 12:00:30 tick, and the recurring one is enqueued first.
    clock_.freeze(utc(2024, 3, 1, 11, 30));
    now_or_fail(sched_->cron("every-minute", "* * * * *", "jobs", "old", {}));
    const JobId shot = now_or_fail(sched_->at(utc(2024, 3, 1, 11, 59), "jobs", "p", {}));
    clock_.freeze(start);
    queue_->on_enqueue([&](std::size_t call) {
        if (call != 1) return;
        // Between the claim and the settling: replace the recurring one, cancel the one-shot.
        now_or_fail(sched_->cron("every-minute", "@daily", "jobs", "new", {}));
        EXPECT_TRUE(now_or_fail(sched_->cancel_at(shot)));
    });
    EXPECT_EQ(tick(), 2u);  // both were prepared before the changes: both still go out
    ASSERT_EQ(queue_->jobs().size(), 2u);
    EXPECT_EQ(queue_->jobs()[0].payload, "old");
    auto replaced = find("every-minute");
    ASSERT_TRUE(replaced.has_value());
    EXPECT_EQ(replaced->cron_expr, "@daily");  // untouched by the settling
    // The replacement is scheduled from 12:00:30, so its first @daily run is midnight of 2 March;
    // last_run stays empty because the tick did not settle it.
    EXPECT_EQ(replaced->next_run, utc(2024, 3, 2));
    EXPECT_FALSE(replaced->last_run.has_value());
    EXPECT_FALSE(find(schedule::at_name(shot)).has_value());
}

// When an enqueue outlasts the claim, a second tick may fire the same
// occurrence again: it hands the queue the same id, so one job results, and
// only the tick holding the claim at the end settles the entry.
TEST_F(MemorySchedulerTest, AClaimTakenOverAfter30SecondsRefiresUnderTheSameJobId) {
    const CronTime start = utc(2024, 3, 1, 12);
    clock_.freeze(utc(2024, 3, 1, 11, 58, 30));
    now_or_fail(sched_->cron("minutely", "* * * * *", "jobs", "p", {}));
    const JobId shot = now_or_fail(sched_->at(utc(2024, 3, 1, 11, 59, 30), "jobs", "p", {}));
    clock_.freeze(start);
    std::uint64_t second_count = 0;
    queue_->on_enqueue([&](std::size_t call) {
        if (call != 1) return;
        // Moving past the 30 s hold inside the first enqueue lets the nested tick take over both
        // claims of the outer one.
        clock_.freeze(plus(start, 31));
        second_count = now_or_fail(sched_->tick());
    });
    EXPECT_EQ(tick(), 2u);
    EXPECT_EQ(second_count, 2u);
    const auto ids = enqueued();
    EXPECT_EQ(ids.size(), 2u);
    // Four enqueue calls leave two recorded jobs, one per id.
    EXPECT_EQ(std::set<JobId>(ids.begin(), ids.end()).size(), 2u);
    EXPECT_TRUE(std::find(ids.begin(), ids.end(), shot) != ids.end());
    auto minutely = find("minutely");
    ASSERT_TRUE(minutely.has_value());
    // The nested tick settled at 12:00:31, so the next minute boundary is 12:01; the outer tick,
    // no longer holding the claim, leaves it.
    EXPECT_EQ(minutely->next_run, utc(2024, 3, 1, 12, 1));  // settled once, by the second tick
    EXPECT_EQ(minutely->last_run, plus(start, 31));
}

TEST_F(MemorySchedulerTest, ManyTicksAcrossThreadsFireEveryOccurrenceOnce) {
    const CronTime start = utc(2024, 3, 1, 12);
    clock_.freeze(plus(start, -120));
    std::set<JobId> expected;
    // 200 one-shots over 50 distinct due times, all 51 to 100 seconds before start.
    for (int i = 0; i < 200; ++i) expected.insert(now_or_fail(sched_->at(plus(start, -100 + i % 50), "jobs", "p", {})));
    for (int i = 0; i < 20; ++i) now_or_fail(sched_->cron("c" + std::to_string(i), "* * * * *", "jobs", "p", {}));
    for (int i = 0; i < 20; ++i)
        expected.insert(schedule::tick_job_id("app", "c" + std::to_string(i), utc(2024, 3, 1, 11, 59)));
    clock_.freeze(start);
    // A 1 ms delay per enqueue makes the 16 ticks overlap.
    queue_->slow_down(std::chrono::milliseconds(1));

    std::vector<std::future<std::optional<Result<std::uint64_t>>>> ticks;
    for (int i = 0; i < 16; ++i)
        ticks.push_back(asio::co_spawn(Runtime::shared().executor(), boxed(sched_->tick()), asio::use_future));
    std::uint64_t total = 0;
    // Unwraps the optional and the result; a failed tick here would not yield a count.
    for (auto& f : ticks) total += **f.get();
    EXPECT_EQ(total, expected.size());
    EXPECT_EQ(queue_->jobs().size(), expected.size());
    const auto ids = enqueued();
    std::set<JobId> got(ids.begin(), ids.end());
    // Every expected id came out exactly once: 200 one-shots plus 20 recurring.
    EXPECT_EQ(got, expected);
}

TEST_F(MemorySchedulerTest, ListUsesByteOrder) {
    clock_.freeze(utc(2024, 1, 1));
    // Names with an uppercase letter and a name whose first byte is 0xC3, so byte order and letter
    // order differ.
    for (const char* name : {"a", "ab", "B", "\xc3\xa9", "z"}) now_or_fail(sched_->cron(name, "@daily", "jobs", "p", {}));
    auto page = now_or_fail(sched_->list(std::nullopt, 100));
    std::vector<std::string> names;
    for (const auto& item : page.items) names.push_back(item.name);
    // 'B' is 0x42, lowercase letters 0x61 to 0x7A, and 0xC3 sorts after them all.
    EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "ab", "z", "\xc3\xa9"}));
    // The cursor is exclusive, and the returned cursor is the last name on the page.
    auto after_a = now_or_fail(sched_->list(std::string("a"), 1));
    ASSERT_EQ(after_a.items.size(), 1u);
    EXPECT_EQ(after_a.items[0].name, "ab");
    EXPECT_EQ(after_a.cursor, "ab");
}

TEST_F(MemorySchedulerTest, ReportsItselfAsAnInProcessBackend) {
    EXPECT_EQ(describe_backend(*sched_), (BackendInfo{"schedule", "memory", false, "in-process, not durable"}));
    // The memory backend's maintenance succeeds.
    EXPECT_TRUE(block_on(sched_->maintain()).has_value());
}

}  // namespace
}  // namespace kelto::test
