/*
 * Runs the Scheduler conformance cases once per harness through the ScheduleConformance fixture,
 * which gives each test a fresh RecordingQueue, a random "sc" namespace and a scheduler reading
 * the fixture's TestClock. Most tests move that clock back from real time before creating a
 * schedule, so its stored first occurrence is already due once the clock follows real time again;
 * then they tick and compare the recorded jobs and the listing. The last two tests swap the
 * RecordingQueue for the harness's own queue kind, so the checks also cover a real queue's view of
 * refired and dead-lettered occurrences.
 */
#include "schedule_conformance.hpp"

#include <future>
#include <set>
#include <string>
#include <vector>

#include "schedule/schedule_rules.hpp"

namespace kelto::test {
namespace {

// Seconds in a day: a skipped daily occurrence must move next_run forward by exactly this much.
constexpr std::int64_t kDay = 86'400;

// Builds names, queues and expressions exactly at, or one byte past, the 256-byte limits.
std::string repeat(char c, std::size_t n) { return std::string(n, c); }

// Whole milliseconds, as one-shot times arrive from Python (and as a database keeps them exactly).
ScheduleTime whole_millis(ScheduleTime t) { return ScheduleTime{t.secs, t.nanos / 1'000'000 * 1'000'000}; }

// A failed parse is recorded as a test failure but returns a default CronExpr, so the test runs on
// and reports the rest.
CronExpr parsed(std::string_view expr) {
    auto e = parse_cron(expr);
    EXPECT_TRUE(e.has_value());
    return e ? *e : CronExpr{};
}

// One row of the cron argument table. `kind` absent means the call must succeed and its name must
// later be listed; `message` is compared as the exact error text.
struct CronCase {
    std::string what;
    std::string name, expr, queue;
    std::size_t payload_bytes;
    std::optional<std::uint32_t> max_attempts;
    std::optional<Error::Kind> kind;  // absent: accepted
    std::string message;
};

// Rows with more than one bad argument show the checking order: name first, then queue, then
// payload size, then the expression, and max_attempts last ("bad field" carries 0 attempts yet
// reports the cron error).
TEST_P(ScheduleConformance, CronChecksItsArgumentsInOrderAndStoresNothingOnFailure) {
    using K = Error::Kind;
    // Limits come in pairs: 257 bytes is refused and 256 accepted for names and queues; 262145
    // payload bytes is refused and 262144 accepted. Every accepted row uses its own name, so no
    // later success can replace an earlier one.
    const std::vector<CronCase> cases = {
        {"empty name", "", "* * * * *", "jobs", 1, {}, K::Invalid, "schedule name must not be empty"},
        {"empty name first", "", "bad", "", 1, 0, K::Invalid, "schedule name must not be empty"},
        {"long name", repeat('n', 257), "* * * * *", "jobs", 1, {}, K::Limit, "schedule name is 257 bytes; max is 256"},
        {"longest name", repeat('n', 256), "* * * * *", "jobs", 1, {}, {}, ""},
        {"empty queue", "a", "* * * * *", "", 1, {}, K::Invalid, "target queue must not be empty"},
        {"queue char", "a", "* * * * *", "jobs!", 1, {}, K::Invalid, "target queue may only contain [A-Za-z0-9_.-]"},
        {"queue non-ascii", "a", "* * * * *", "caf\xc3\xa9", 1, {}, K::Invalid,
         "target queue may only contain [A-Za-z0-9_.-]"},
        {"queue dlq", "a", "* * * * *", "jobs.dlq", 1, {}, K::Invalid, "target queue must not end in '.dlq' (reserved)"},
        {"queue .dlq", "a", "* * * * *", ".dlq", 1, {}, K::Invalid, "target queue must not end in '.dlq' (reserved)"},
        {"queue dlq plain", "b", "* * * * *", "dlq", 1, {}, {}, ""},
        {"queue jobs.dl", "c", "* * * * *", "jobs.dl", 1, {}, {}, ""},
        // The queue refuses names over 256 bytes: such a schedule could never fire.
        {"queue too long", "a", "* * * * *", repeat('q', 257), 1, {}, K::Invalid, "queue name is 257 bytes; max is 256"},
        {"queue longest", "d", "* * * * *", repeat('q', 256), 1, {}, {}, ""},
        {"queue before payload", "a", "* * * * *", "", 262'145, {}, K::Invalid, "target queue must not be empty"},
        {"payload", "a", "* * * * *", "jobs", 262'145, {}, K::Limit, "payload is 262145 bytes; max is 262144"},
        {"largest payload", "e", "* * * * *", "jobs", 262'144, {}, {}, ""},
        {"macro case", "a", "@DAILY", "jobs", 1, {}, K::Invalid, "cron expression needs exactly 5 fields, got 1"},
        {"bad field", "a", "61 * * * *", "jobs", 1, 0, K::Invalid, "cron value 61 out of range 0..=59"},
        {"never fires", "a", "0 0 31 2 *", "jobs", 1, {}, K::Invalid, "cron expression never fires"},
        // The queue refuses these at every enqueue: refused when the schedule is made.
        {"zero attempts", "a", "* * * * *", "jobs", 1, 0, K::Invalid, "max_attempts must be in 1..=1000"},
        {"too many attempts", "a", "* * * * *", "jobs", 1, 1001, K::Invalid, "max_attempts must be in 1..=1000"},
        {"one attempt", "f", "* * * * *", "jobs", 1, 1, {}, ""},
        {"most attempts", "g", "@hourly", "jobs", 1, 1000, {}, ""},
    };
    // Names expected to be stored. No row named "a" succeeds, so any stored "a" would come from a
    // failed call.
    std::set<std::string> accepted;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The payload is `payload_bytes` copies of 'x', so 262145 is exactly one byte over the
        // limit.
        auto r = run(sched_->cron(c.name, c.expr, c.queue, Bytes(c.payload_bytes, 'x'), c.max_attempts));
        if (!c.kind) {
            EXPECT_TRUE(r.has_value()) << r.error().display();
            accepted.insert(c.name);
        } else {
            EXPECT_TRUE(failed_with(r, *c.kind, c.message));
        }
    }
    // One page of up to 100 holds all accepted schedules; equality with `accepted` shows each
    // failed call left nothing behind.
    std::set<std::string> listed;
    for (const auto& item : list(*sched_).items) listed.insert(item.name);
    EXPECT_EQ(listed, accepted);
}

// The clock is frozen at a whole-millisecond now, so the scheduler computes the same ceiling as
// this test and stored times compare exactly. The rows show the payload checked before the
// ceiling, and the ceiling before max_attempts.
TEST_P(ScheduleConformance, AtChecksItsArgumentsAndTheHundredYearCeiling) {
    const ScheduleTime now = whole_millis(system_schedule_time());
    clock_.freeze(now);
    using K = Error::Kind;
    // Exactly kAtCeilingSecs after the frozen now, same nanoseconds: a `when` equal to this is
    // accepted.
    const ScheduleTime ceiling{now.secs + schedule::kAtCeilingSecs, now.nanos};
    ScheduleTime past_ceiling = ceiling;
    // One millisecond past the ceiling, still a whole-millisecond time.
    past_ceiling.nanos += 1'000'000;
    struct Case {
        std::string what;
        ScheduleTime when;
        std::string queue;
        std::size_t payload_bytes;
        std::optional<std::uint32_t> max_attempts;
        std::optional<K> kind;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"empty queue", now, "", 1, {}, K::Invalid, "target queue must not be empty"},
        {"queue char", now, "a b", 1, {}, K::Invalid, "target queue may only contain [A-Za-z0-9_.-]"},
        {"queue dlq", now, "x.dlq", 1, {}, K::Invalid, "target queue must not end in '.dlq' (reserved)"},
        {"queue too long", now, repeat('q', 300), 1, {}, K::Invalid, "queue name is 300 bytes; max is 256"},
        {"payload", now, "jobs", 262'145, {}, K::Limit, "payload is 262145 bytes; max is 262144"},
        {"payload before ceiling", past_ceiling, "jobs", 262'145, {}, K::Limit, "payload is 262145 bytes; max is 262144"},
        {"past the ceiling", past_ceiling, "jobs", 1, {}, K::Limit, "at `when` exceeds the ~100-year ceiling"},
        {"at the ceiling", ceiling, "jobs", 1, {}, {}, ""},
        {"long ago", ScheduleTime{0, 0}, "jobs", 1, {}, {}, ""},
        {"zero attempts", now, "jobs", 1, 0, K::Invalid, "max_attempts must be in 1..=1000"},
        {"too many attempts", now, "jobs", 1, 5000, K::Invalid, "max_attempts must be in 1..=1000"},
        {"attempts after ceiling", past_ceiling, "jobs", 1, 0, K::Limit, "at `when` exceeds the ~100-year ceiling"},
        {"most attempts", now, "jobs", 1, 1000, {}, ""},
    };
    // Each accepted one-shot gets its own job id, so all of them stay listed and the final count
    // must match.
    std::size_t stored = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = run(sched_->at(c.when, c.queue, Bytes(c.payload_bytes, 'x'), c.max_attempts));
        if (!c.kind) {
            ASSERT_TRUE(r.has_value()) << r.error().display();
            ++stored;
            // The one-shot is listed under the name derived from its returned id, with `when` kept
            // unchanged as next_run, even for a time at the epoch.
            auto info = find(*sched_, schedule::at_name(*r));
            ASSERT_TRUE(info.has_value());
            EXPECT_EQ(info->next_run, c.when);
        } else {
            EXPECT_TRUE(failed_with(r, *c.kind, c.message));
        }
    }
    EXPECT_EQ(list(*sched_).items.size(), stored);
}

// With the clock a day behind, the every-minute schedule's first occurrence is stored a day in the
// past and fires at the next tick once the clock follows real time.
TEST_P(ScheduleConformance, CronReplacesTheWholeScheduleAndItsJobsFollow) {
    // Made a day ago, so the first firing is due now.
    clock_.follow_real(-std::chrono::hours(24));
    // The extra spaces show that the expression is stored as written, not normalized.
    cron(*sched_, "report", " * * * * * ", "first", "one", 3);
    auto before = find(*sched_, "report");
    ASSERT_TRUE(before.has_value());
    EXPECT_EQ(before->cron_expr, " * * * * * ");  // as written
    EXPECT_EQ(before->queue, "first");
    EXPECT_FALSE(before->last_run.has_value());

    // Without an offset the clock follows real time again.
    clock_.follow_real();
    ASSERT_EQ(tick(*sched_), 1u);
    auto jobs = queue_->jobs();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].queue, "first");
    EXPECT_EQ(jobs[0].payload, "one");
    EXPECT_EQ(jobs[0].options.max_attempts, 3u);
    EXPECT_FALSE(jobs[0].options.dedup_id.has_value());
    EXPECT_TRUE(jobs[0].options.delay.is_zero());
    // The job id is derived from namespace, schedule name and the fired occurrence, so the same
    // occurrence handed over again keeps its id.
    EXPECT_EQ(jobs[0].options.job_id, schedule::tick_job_id(ns_, "report", before->next_run));
    auto after = find(*sched_, "report");
    ASSERT_TRUE(after.has_value());
    ASSERT_TRUE(after->last_run.has_value());
    // Firing sets last_run and moves next_run past the occurrence just fired.
    EXPECT_GT(after->next_run, before->next_run);

    // Two days back, so the new schedule's first occurrence can never be the
    // one the old schedule just fired (one minute before an hour it would be,
    // and that occurrence counts as fired).
    clock_.follow_real(-std::chrono::hours(48));
    // No max_attempts is given: the replacement's job later carries 5, not the old schedule's 3,
    // so nothing of the replaced schedule carries over.
    cron(*sched_, "report", "@hourly", "second", "two");
    auto replaced = find(*sched_, "report");
    ASSERT_TRUE(replaced.has_value());
    EXPECT_EQ(replaced->cron_expr, "@hourly");
    EXPECT_EQ(replaced->queue, "second");
    // Replacing clears last_run along with every other field.
    EXPECT_FALSE(replaced->last_run.has_value());
    // An @hourly occurrence lies on a whole hour of epoch seconds.
    EXPECT_EQ(replaced->next_run.secs % 3600, 0);
    EXPECT_LT(replaced->next_run, after->next_run);  // recomputed from the (earlier) current time

    clock_.follow_real();
    ASSERT_EQ(tick(*sched_), 1u);
    jobs = queue_->jobs();
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[1].queue, "second");
    EXPECT_EQ(jobs[1].payload, "two");
    EXPECT_EQ(jobs[1].options.max_attempts, 5u);
}

// A one-shot ten minutes late, in whole milliseconds so next_run compares exactly. It fires under
// its own returned id, is removed from the listing, and a later tick or cancel_at finds nothing.
TEST_P(ScheduleConformance, OneShotFiresItsOwnIdOnceAndIsGone) {
    const ScheduleTime when = whole_millis(real_now_plus(-600));
    const JobId id = at(*sched_, when, "mail", "hello", 7);
    auto info = find(*sched_, schedule::at_name(id));
    ASSERT_TRUE(info.has_value());
    EXPECT_FALSE(info->cron_expr.has_value());
    EXPECT_EQ(info->queue, "mail");
    EXPECT_EQ(info->next_run, when);
    EXPECT_FALSE(info->last_run.has_value());

    EXPECT_EQ(tick(*sched_), 1u);
    auto jobs = queue_->jobs();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].options.job_id, id);
    EXPECT_EQ(jobs[0].queue, "mail");
    EXPECT_EQ(jobs[0].payload, "hello");
    EXPECT_EQ(jobs[0].options.max_attempts, 7u);
    EXPECT_TRUE(list(*sched_).items.empty());
    EXPECT_EQ(tick(*sched_), 0u);
    EXPECT_FALSE(*run(sched_->cancel_at(id)));  // gone once fired
}

// One-shots 3590 s late fire and 3610 s late are dropped, so the cutoff lies between the two; the
// one 7200 s late is dropped too, and the one an hour ahead stays. The tick's count of 1 shows
// dropped or skipped occurrences are not counted.
TEST_P(ScheduleConformance, LatenessDecidesBetweenFiringAndSkipping) {
    const JobId on_time = at(*sched_, real_now_plus(-3590));
    const JobId too_late = at(*sched_, real_now_plus(-3610));
    at(*sched_, real_now_plus(-7200));
    at(*sched_, real_now_plus(3600));  // not due

    // A daily schedule whose minute passed two hours ago: due, but skipped.
    const auto two_hours_ago = civil_minute(real_now_plus(-7200));
    // A daily expression for the civil minute two hours ago. Created with the clock a day behind,
    // its stored occurrence is that minute, so at the tick it is two hours late and skipped.
    const std::string daily = std::to_string(two_hours_ago.minute) + " " + std::to_string(two_hours_ago.hour) + " * * *";
    clock_.follow_real(-std::chrono::hours(24));
    cron(*sched_, "late-daily", daily);
    const auto late = find(*sched_, "late-daily");
    ASSERT_TRUE(late.has_value());
    clock_.follow_real();

    EXPECT_EQ(tick(*sched_), 1u);
    auto jobs = queue_->jobs();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].options.job_id, on_time);
    EXPECT_FALSE(*run(sched_->cancel_at(too_late)));  // dropped without a job

    auto page = list(*sched_);
    ASSERT_EQ(page.items.size(), 2u);  // the future one-shot and the daily schedule
    auto moved = find(*sched_, "late-daily");
    ASSERT_TRUE(moved.has_value());
    ASSERT_TRUE(moved->last_run.has_value());
    // Skipping advances the daily schedule by exactly one day and still sets last_run.
    EXPECT_EQ(moved->next_run.secs, late->next_run.secs + kDay);
}

// Created three days back, the hourly schedule missed many hours. The tick fires one job, under
// the id of the stored occurrence, and moves next_run to the next hour after now instead of firing
// each missed hour.
TEST_P(ScheduleConformance, LongIdleRecurringScheduleFiresOnceForItsStoredOccurrence) {
    clock_.follow_real(-std::chrono::hours(72));
    cron(*sched_, "hourly", "@hourly");
    auto stale = find(*sched_, "hourly");
    ASSERT_TRUE(stale.has_value());
    clock_.follow_real();

    const auto hourly = parsed("@hourly");
    // Read before and after the tick: if the hour turns during it, the new next_run is either
    // value.
    const auto earliest = cron_next_after(hourly, system_schedule_time());
    EXPECT_EQ(tick(*sched_), 1u);
    const auto latest = cron_next_after(hourly, system_schedule_time());
    auto jobs = queue_->jobs();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].options.job_id, schedule::tick_job_id(ns_, "hourly", stale->next_run));
    auto moved = find(*sched_, "hourly");
    ASSERT_TRUE(moved.has_value());
    EXPECT_TRUE(moved->next_run == *earliest || moved->next_run == *latest);
    EXPECT_TRUE(moved->last_run.has_value());
    EXPECT_EQ(tick(*sched_), 0u);
}

// Cancel looks names up exactly: "NIGHTLY" misses "nightly", while "at:" followed by the id's text
// reaches a one-shot, as cancel_at does. An empty or 5000-byte name is answered with false, and a
// second cancel of the same entry finds nothing.
TEST_P(ScheduleConformance, CancelRemovesByNameAndCancelAtByJobId) {
    const JobId first = at(*sched_, real_now_plus(3600));
    const JobId second = at(*sched_, real_now_plus(3600));
    cron(*sched_, "nightly", "@daily");
    EXPECT_TRUE(*run(sched_->cancel_at(first)));
    EXPECT_FALSE(*run(sched_->cancel_at(first)));
    EXPECT_TRUE(*run(sched_->cancel("at:" + second.to_string())));
    EXPECT_FALSE(*run(sched_->cancel("NIGHTLY")));
    EXPECT_FALSE(*run(sched_->cancel("")));
    EXPECT_FALSE(*run(sched_->cancel(repeat('x', 5000))));
    EXPECT_TRUE(*run(sched_->cancel("nightly")));
    EXPECT_TRUE(list(*sched_).items.empty());
}

// Cron on a one-shot's name replaces it with a daily schedule whose next occurrence lies ahead, so
// nothing fires; cancel_at still finds it through that name.
TEST_P(ScheduleConformance, CronOverAPendingOneShotMakesItRecurring) {
    const JobId id = at(*sched_, real_now_plus(-60));
    cron(*sched_, schedule::at_name(id), "@daily");
    EXPECT_EQ(tick(*sched_), 0u);  // the one-shot's job is never enqueued
    EXPECT_TRUE(queue_->jobs().empty());
    auto info = find(*sched_, schedule::at_name(id));
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->cron_expr, "@daily");
    EXPECT_TRUE(*run(sched_->cancel_at(id)));
}

// Created out of order, listed by name. A limit of 0 returns one item and 20000 is accepted; a
// cursor resumes after the name it holds, so a cursor of "a" starts at "b". Only a short page
// comes without a cursor.
TEST_P(ScheduleConformance, ListPagesInNameOrderWithACursorOnFullPages) {
    for (const char* name : {"c", "a", "b"}) cron(*sched_, name, "@daily");
    auto one = list(*sched_, std::nullopt, 0);  // 0 means 1
    ASSERT_EQ(one.items.size(), 1u);
    EXPECT_EQ(one.items[0].name, "a");
    EXPECT_EQ(one.cursor, "a");

    auto full = list(*sched_, std::nullopt, 3);
    ASSERT_EQ(full.items.size(), 3u);
    EXPECT_EQ(full.items[1].name, "b");
    EXPECT_EQ(full.items[2].name, "c");
    EXPECT_EQ(full.cursor, "c");  // a full page carries a cursor even when it is the last
    auto after = list(*sched_, full.cursor, 3);
    EXPECT_TRUE(after.items.empty());
    EXPECT_FALSE(after.cursor.has_value());

    auto rest = list(*sched_, std::string("a"), 20'000);
    ASSERT_EQ(rest.items.size(), 2u);
    EXPECT_EQ(rest.items[0].name, "b");
    EXPECT_FALSE(rest.cursor.has_value());
}

// A second scheduler on another namespace neither lists, fires nor cancels the first one's entry,
// and the recorded job names the bare queue "emails".
TEST_P(ScheduleConformance, NamespaceStaysOutOfNamesQueuesAndOtherClients) {
    auto other_queue = std::make_shared<RecordingQueue>();
    auto other = make("sc" + random_namespace(10), other_queue);
    const JobId id = at(*sched_, real_now_plus(-5), "emails");
    auto info = find(*sched_, schedule::at_name(id));
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->queue, "emails");
    EXPECT_TRUE(list(*other).items.empty());
    EXPECT_EQ(tick(*other), 0u);
    EXPECT_FALSE(*run(other->cancel_at(id)));

    EXPECT_EQ(tick(*sched_), 1u);
    auto jobs = queue_->jobs();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].queue, "emails");  // the queue adds its own namespace
}

// Both schedules are created at the same shifted time, so they store the same occurrence; their
// job ids still differ because the namespaces differ.
TEST_P(ScheduleConformance, TickJobIdDependsOnNamespaceNameAndFireTime) {
    clock_.follow_real(-std::chrono::hours(24));
    auto other_queue = std::make_shared<RecordingQueue>();
    auto other = make("sc" + random_namespace(10), other_queue);
    cron(*sched_, "same", "* * * * *");
    cron(*other, "same", "* * * * *");
    clock_.follow_real();
    EXPECT_EQ(tick(*sched_), 1u);
    EXPECT_EQ(tick(*other), 1u);
    ASSERT_EQ(queue_->jobs().size(), 1u);
    ASSERT_EQ(other_queue->jobs().size(), 1u);
    EXPECT_NE(queue_->jobs()[0].options.job_id, other_queue->jobs()[0].options.job_id);
}

// A firing handed to the queue again (after a failed or interrupted tick)
// whose job a worker already moved to the dead-letter queue: the queue refuses
// the id as belonging to another queue; the occurrence was fired, so the tick
// settles it and goes on instead of failing on it forever.
TEST_P(ScheduleConformance, RefiredOccurrenceWhoseJobWasDeadLetteredIsSettled) {
    // Seeding the ids under "jobs.dlq" makes the queue refuse them for "jobs", as if earlier
    // firings had already been dead-lettered.
    const JobId shot = at(*sched_, real_now_plus(-30), "jobs");
    queue_->seed(shot, "jobs.dlq");
    clock_.follow_real(-std::chrono::hours(24));
    cron(*sched_, "every-minute", "* * * * *", "jobs");
    auto recurring = find(*sched_, "every-minute");
    ASSERT_TRUE(recurring.has_value());
    queue_->seed(schedule::tick_job_id(ns_, "every-minute", recurring->next_run), "jobs.dlq");
    const JobId fresh = at(*sched_, real_now_plus(-10), "jobs");
    clock_.follow_real();

    auto fired = run(sched_->tick());
    ASSERT_TRUE(fired.has_value()) << fired.error().display();
    // The count includes both settled occurrences, yet only `fresh` reaches the queue.
    EXPECT_EQ(*fired, 3u);
    auto jobs = queue_->jobs();
    ASSERT_EQ(jobs.size(), 1u);  // only the occurrence never fired before is new
    EXPECT_EQ(jobs[0].options.job_id, fresh);
    auto page = list(*sched_);
    ASSERT_EQ(page.items.size(), 1u);
    EXPECT_GT(page.items[0].next_run, recurring->next_run);
    EXPECT_EQ(tick(*sched_), 0u);
}

// The queue fails one of the three enqueues with "queue down". The recorded jobs afterwards list
// each one-shot once, in order of lateness, and the listing ends empty.
TEST_P(ScheduleConformance, AFailedTickEndsWithTheQueuesErrorAndLaterTicksFireEachOccurrenceOnce) {
    std::vector<JobId> ids;
    for (int late : {300, 200, 100}) ids.push_back(at(*sched_, real_now_plus(-late)));
    queue_->fail_at(2, Error::unavailable("queue down"));
    auto failed = run(sched_->tick());
    EXPECT_TRUE(failed_with(failed, Error::Kind::Unavailable, "queue down"));

    // Run at once after the failure, while entries the failed tick claimed are still held.
    auto retried = run(sched_->tick());
    ASSERT_TRUE(retried.has_value()) << retried.error().display();
    // Entries a failed tick left claimed are free again 30 s after it.
    clock_.follow_real(std::chrono::seconds(31));
    auto later = run(sched_->tick());
    ASSERT_TRUE(later.has_value()) << later.error().display();

    std::vector<JobId> enqueued;
    for (const auto& job : queue_->jobs()) enqueued.push_back(*job.options.job_id);
    EXPECT_EQ(enqueued, ids);  // oldest first, each once
    EXPECT_TRUE(list(*sched_).items.empty());
}

// Ten one-shots 60 to 69 seconds late and five every-minute schedules created a day back; the
// recurring ids come from their stored occurrences. Slowed enqueues make the four ticks overlap.
TEST_P(ScheduleConformance, ConcurrentTicksFireEachOccurrenceOnce) {
    constexpr int kOneShots = 10, kRecurring = 5, kTicks = 4;
    std::set<JobId> expected;
    for (int i = 0; i < kOneShots; ++i) expected.insert(at(*sched_, real_now_plus(-60 - i)));
    clock_.follow_real(-std::chrono::hours(24));
    for (int i = 0; i < kRecurring; ++i) cron(*sched_, "r" + std::to_string(i), "* * * * *");
    for (const auto& item : list(*sched_).items)
        if (item.cron_expr) expected.insert(schedule::tick_job_id(ns_, item.name, item.next_run));
    clock_.follow_real();
    queue_->slow_down(std::chrono::milliseconds(20));

    std::vector<std::future<std::optional<Result<std::uint64_t>>>> ticks;
    for (int i = 0; i < kTicks; ++i)
        ticks.push_back(asio::co_spawn(Runtime::shared().executor(), boxed(sched_->tick()), asio::use_future));
    std::uint64_t total = 0;
    for (auto& f : ticks) {
        auto r = *f.get();
        ASSERT_TRUE(r.has_value()) << r.error().display();
        total += *r;
    }
    // Counts from all ticks add up to the fifteen occurrences, and the size check with the set
    // comparison shows no job id was enqueued twice.
    EXPECT_EQ(total, static_cast<std::uint64_t>(kOneShots + kRecurring));
    std::set<JobId> enqueued;
    for (const auto& job : queue_->jobs()) enqueued.insert(*job.options.job_id);
    EXPECT_EQ(queue_->jobs().size(), expected.size());
    EXPECT_EQ(enqueued, expected);
}

// With the queue a client of this kind really has: the job arrives as the
// schedule describes it, and a firing handed over again leaves one job.
TEST_P(ScheduleConformance, JobsReachTheClientsQueueOncePerOccurrence) {
    // A fresh namespace with the harness's own queue kind, so the jobs end up in a real queue
    // instead of a recorder.
    const std::string ns = "sc" + random_namespace(10);
    auto queue = GetParam().make_queue(ns);
    auto sched = make(ns, queue);
    // The payload's 0xff byte checks that arbitrary bytes survive the trip through the schedule
    // and the queue.
    const JobId id = at(*sched, real_now_plus(-30), "work", "payload \xff", 4);
    clock_.follow_real(-std::chrono::hours(24));
    cron(*sched, "minutely", "* * * * *", "work", "tick");
    const auto occurrence = find(*sched, "minutely");
    ASSERT_TRUE(occurrence.has_value());
    clock_.follow_real();
    EXPECT_EQ(tick(*sched), 2u);

    // The same occurrence again (as after an interrupted tick): the queue keeps its one job.
    EnqueueOptions again;
    again.job_id = schedule::tick_job_id(ns, "minutely", occurrence->next_run);
    auto repeated = run(queue->enqueue("work", "tick", again));
    ASSERT_TRUE(repeated.has_value()) << repeated.error().display();
    // The queue answers with the existing id instead of adding a second job.
    EXPECT_EQ(*repeated, *again.job_id);

    auto depth = run(queue->depth("work"));
    ASSERT_TRUE(depth.has_value());
    // Still two visible jobs: the one-shot and the single recurring occurrence.
    EXPECT_EQ(depth->visible, 2u);
    auto first = run(queue->dequeue("work", DequeueTiming{Duration::seconds(30), Duration::zero()}));
    ASSERT_TRUE(first.has_value() && first->has_value());
    auto second = run(queue->dequeue("work", DequeueTiming{Duration::seconds(30), Duration::zero()}));
    ASSERT_TRUE(second.has_value() && second->has_value());
    // The dequeue order is not fixed, so the two leases are told apart by the one-shot's id.
    const Lease& shot = (*first)->id == id ? **first : **second;
    const Lease& recurring = (*first)->id == id ? **second : **first;
    EXPECT_EQ(shot.id, id);
    EXPECT_EQ(shot.payload, "payload \xff");
    EXPECT_EQ(shot.max_attempts, 4u);
    EXPECT_EQ(shot.queue, "work");
    EXPECT_EQ(recurring.id, *again.job_id);
    // No max_attempts was given for the recurring schedule, so its job carries 5.
    EXPECT_EQ(recurring.max_attempts, 5u);
}

// The dead-letter case with the real queue: the occurrence's job was
// enqueued, spent its one attempt and now lives in "work.dlq".
TEST_P(ScheduleConformance, OccurrenceWhoseRealJobWasDeadLetteredIsSettled) {
    // The recurring schedule allows one attempt, so a single nack sends its job to the dead-letter
    // queue.
    const std::string ns = "sc" + random_namespace(10);
    auto queue = GetParam().make_queue(ns);
    auto sched = make(ns, queue);
    clock_.follow_real(-std::chrono::hours(24));
    cron(*sched, "minutely", "* * * * *", "work", "p", 1);
    const auto occurrence = find(*sched, "minutely");
    ASSERT_TRUE(occurrence.has_value());
    clock_.follow_real();

    EnqueueOptions earlier;
    earlier.max_attempts = 1;
    // Enqueued by the test under the id the tick will use, as an earlier tick that fired but did
    // not settle would have done.
    earlier.job_id = schedule::tick_job_id(ns, "minutely", occurrence->next_run);
    ASSERT_TRUE(run(queue->enqueue("work", "p", earlier)).has_value());
    auto lease = run(queue->dequeue("work", DequeueTiming{Duration::seconds(30), Duration::zero()}));
    ASSERT_TRUE(lease.has_value() && lease->has_value());
    // With its only attempt spent, the nack moves the job to "work.dlq", which the depth check
    // confirms.
    ASSERT_TRUE(run(queue->nack(**lease, std::nullopt)).has_value());
    auto dlq = run(queue->depth("work.dlq"));
    ASSERT_TRUE(dlq.has_value());
    ASSERT_EQ(dlq->visible, 1u);

    auto fired = run(sched->tick());
    ASSERT_TRUE(fired.has_value()) << fired.error().display();
    // The queue refuses the id now owned by the dead-letter queue; the tick counts the occurrence
    // as fired, moves next_run on and enqueues nothing into "work".
    EXPECT_EQ(*fired, 1u);
    auto moved = find(*sched, "minutely");
    ASSERT_TRUE(moved.has_value());
    EXPECT_GT(moved->next_run, occurrence->next_run);
    EXPECT_EQ(run(queue->depth("work"))->visible, 0u);
    EXPECT_EQ(tick(*sched), 0u);
}

}  // namespace
}  // namespace kelto::test
