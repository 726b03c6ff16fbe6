/*
 * Defines the Queue conformance tests, which each implementation instantiates through
 * QueueConformance. They cover argument checks and their order, and a job's life from enqueue
 * through lease to ack or nack. They also cover waiting and cancellation, deduplication and
 * caller-given ids, retries and dead-letter queues, lease expiry and heartbeats, maintain, and
 * concurrent workers. Timings are real and short, so checks that need a deadline not yet passed
 * sit behind a Window and are skipped when the machine fell behind. Some tests instead retry
 * rounds on fresh queue names. The helpers build EnqueueOptions and extract errors from Results.
 */
#include "queue_conformance.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include "queue/queue_rules.hpp"

namespace kelto::test {

namespace {

using Kind = Error::Kind;

// Reduces a Result of any type to its error, or to empty on success, so the table below can hold
// calls that return different types.
template <class T>
std::optional<Error> error_of(Result<T> r) {
    if (r) return std::nullopt;
    return std::move(r).error();
}

// Options with only max_attempts set, everything else left at its default.
EnqueueOptions with_attempts(std::uint32_t max_attempts) {
    EnqueueOptions o;
    o.max_attempts = max_attempts;
    return o;
}

EnqueueOptions with_dedup(std::string dedup_id) {
    EnqueueOptions o;
    o.dedup_id = std::move(dedup_id);
    return o;
}

// A caller-given job id, with an optional dedup id, for the idempotency tests.
EnqueueOptions with_id(JobId id, std::optional<std::string> dedup_id = std::nullopt) {
    EnqueueOptions o;
    o.job_id = id;
    o.dedup_id = std::move(dedup_id);
    return o;
}

// Dereferences random_v4's result directly; the tests need a valid id here.
JobId fresh_id() { return *JobId::random_v4(); }

// Flipping every bit of the first byte gives a token that differs from the real one, while the id
// and queue stay the same.
Lease stale_copy(const Lease& lease) {
    Lease copy = lease;
    copy.lease_token[0] ^= 0xff;
    return copy;
}

// --- validation ----------------------------------------------------------------

TEST_P(QueueConformance, ChecksComeFirstAndWordEveryFailure) {
    auto q = make();
    // 256 bytes is the longest name accepted, so n256 + "a" is one byte over.
    const std::string n256(256, 'a');
    struct Case {
        const char* what;
        std::function<std::optional<Error>()> call;
        Kind kind;
        std::string message;
    };
    auto enq = [&](std::string name, Bytes payload, EnqueueOptions o = {}) {
        return error_of(run(q->enqueue(std::move(name), std::move(payload), std::move(o))));
    };
    auto deq = [&](std::string name, Duration vis) {
        return error_of(run(q->dequeue(std::move(name), DequeueTiming{vis, Duration::zero()})));
    };
    auto dep = [&](std::string name) { return error_of(run(q->depth(std::move(name)))); };
    EnqueueOptions late;
    // Just past 900 s, the largest delay accepted.
    late.delay = Duration::from_parts(900, 1);
    // Each case carries its call, the expected kind and the exact message; the wording itself is
    // part of the checked behaviour.
    const Case cases[] = {
        {"enqueue empty", [&] { return enq("", "p"); }, Kind::Invalid, "queue name must not be empty"},
        {"enqueue 257", [&] { return enq(n256 + "a", "p"); }, Kind::Invalid, "queue name is 257 bytes; max is 256"},
        {"enqueue accent", [&] { return enq("caf\xc3\xa9", "p"); }, Kind::Invalid,
         "queue name may only contain [A-Za-z0-9_.-]"},
        {"enqueue dlq", [&] { return enq("jobs.dlq", "p"); }, Kind::Invalid,
         "queue name must not end in '.dlq' (reserved for dead-letter queues)"},
        {"enqueue payload", [&] { return enq("jobs", Bytes(262'145, 'x')); }, Kind::Limit,
         "payload is 262145 bytes; max is 262144"},
        // The name is checked before the payload, the payload before the options.
        {"enqueue name first", [&] { return enq("", Bytes(262'145, 'x'), with_attempts(0)); }, Kind::Invalid,
         "queue name must not be empty"},
        {"enqueue payload before options", [&] { return enq("jobs", Bytes(262'145, 'x'), with_attempts(0)); },
         Kind::Limit, "payload is 262145 bytes; max is 262144"},
        {"enqueue delay", [&] { return enq("jobs", "p", late); }, Kind::Invalid, "delay exceeds the maximum of 900s"},
        {"enqueue attempts 0", [&] { return enq("jobs", "p", with_attempts(0)); }, Kind::Invalid,
         "max_attempts must be in 1..=1000"},
        {"enqueue attempts 1001", [&] { return enq("jobs", "p", with_attempts(1001)); }, Kind::Invalid,
         "max_attempts must be in 1..=1000"},
        {"enqueue dedup 129", [&] { return enq("jobs", "p", with_dedup(std::string(129, 'd'))); }, Kind::Limit,
         "dedup_id is 129 chars; max is 128"},
        {"dequeue empty", [&] { return deq("", Duration::seconds(1)); }, Kind::Invalid,
         "queue name must not be empty"},
        {"dequeue visibility 0", [&] { return deq("jobs", Duration::zero()); }, Kind::Invalid,
         "visibility_timeout must be in (0, 43200s]"},
        {"dequeue visibility above", [&] { return deq("jobs", Duration::from_parts(43'200, 1)); }, Kind::Invalid,
         "visibility_timeout must be in (0, 43200s]"},
        {"dequeue 257", [&] { return deq(n256 + "a", Duration::seconds(1)); }, Kind::Invalid,
         "queue name is 257 bytes; max is 256"},
        {"depth char", [&] { return dep("a/b"); }, Kind::Invalid, "queue name may only contain [A-Za-z0-9_.-]"},
        {"depth 261 dlq", [&] { return dep(n256 + "a.dlq"); }, Kind::Invalid, "queue name is 261 bytes; max is 256"},
        {"nack retry_in", [&] { return error_of(run(q->nack(Lease{}, Duration::seconds(43'201)))); }, Kind::Invalid,
         "retry_in exceeds the maximum of 43200s"},
    };
    for (const auto& c : cases) {
        // Labels any failure with the case's name, since all cases share the same assertions.
        SCOPED_TRACE(c.what);
        auto e = c.call();
        ASSERT_TRUE(e.has_value());
        EXPECT_EQ(e->kind(), c.kind);
        EXPECT_EQ(e->message(), c.message);
    }
    // Nothing was stored by any of them.
    EXPECT_EQ(depth(*q, "jobs"), depth_of(0, 0, 0));

    // The limits themselves are accepted.
    EnqueueOptions edge;
    edge.delay = Duration::seconds(900);
    edge.max_attempts = 1000;
    edge.dedup_id = std::string(128, 'd');
    // Every limit at its exact edge: a 900 s delay, 1000 attempts, a 128-character dedup id, a
    // 256-byte name and a 262144-byte payload.
    enqueue(*q, n256, Bytes(262'144, 'x'), edge);
    enqueue(*q, "jobs", "p", with_attempts(1));
    // An empty dedup id is accepted.
    enqueue(*q, "jobs", "p", with_dedup(""));
    // A .dlq queue may be read, with the largest visibility of 43200 s, although enqueueing into
    // one is refused.
    EXPECT_FALSE(dequeue(*q, "jobs.dlq", Duration::seconds(43'200)).has_value());
    // The 900 s delay makes the job count as delayed, not visible.
    EXPECT_EQ(depth(*q, n256), depth_of(0, 0, 1));
    // The dead letters of a 256-byte queue stay reachable.
    EXPECT_EQ(depth(*q, n256 + ".dlq"), depth_of(0, 0, 0));
    EXPECT_FALSE(dequeue(*q, n256 + ".dlq").has_value());
}

// --- the life of a job -----------------------------------------------------------

TEST_P(QueueConformance, LeaseCarriesTheJobAndAckSettlesIt) {
    const std::string ns = "qc" + random_namespace(10);
    auto q = make_in(ns);
    // Eight bytes with an embedded NUL and a 0xff byte. Passing the length keeps the payload from
    // being cut at the NUL.
    const Bytes payload("bin\0ary\xff", 8);
    JobId id = enqueue(*q, "mail", payload, with_attempts(7));
    // Index 14 of the canonical UUID text is the version digit, which is '4' for a random id.
    EXPECT_EQ(id.to_string()[14], '4');
    EXPECT_EQ(depth(*q, "mail"), depth_of(1, 0, 0));

    const EpochTime before = wall_now();
    auto lease = dequeue(*q, "mail", Duration::seconds(30));
    const EpochTime after = wall_now();
    ASSERT_TRUE(lease);
    EXPECT_EQ(lease->id, id);
    EXPECT_EQ(lease->queue, "mail");  // no namespace
    EXPECT_EQ(lease->payload, payload);
    EXPECT_EQ(lease->attempt, 1u);
    EXPECT_EQ(lease->max_attempts, 7u);
    EXPECT_NE(lease->lease_token, Uuid{});
    // The lease end is the claim's wall-clock time plus the visibility (a
    // server clock may differ from ours by a little).
    EXPECT_GE(lease->leased_until, before.saturating_add(Duration::seconds(29)));
    EXPECT_LE(lease->leased_until, after.saturating_add(Duration::seconds(31)));
    EXPECT_EQ(depth(*q, "mail"), depth_of(0, 1, 0));
    // A leased job is hidden from other dequeuers until its lease ends.
    EXPECT_FALSE(dequeue(*q, "mail").has_value());

    ack(*q, *lease);
    ack(*q, *lease);  // a second ack changes nothing and still succeeds
    EXPECT_EQ(depth(*q, "mail"), depth_of(0, 0, 0));
    // After the ack, the old lease no longer owns the job, so heartbeat and nack fail with
    // Precondition.
    EXPECT_TRUE(failed_with(run(q->heartbeat(*lease)), Kind::Precondition,
                            "lease lost: another worker owns this job"));
    EXPECT_TRUE(failed_with(run(q->nack(*lease, std::nullopt)), Kind::Precondition,
                            "lease lost: another worker owns this job"));
    // An id that names no job: ack succeeds, nack and heartbeat fail with NotFound.
    Lease unknown = *lease;
    // The same lease with an id that names no job tests the NotFound path.
    unknown.id = fresh_id();
    EXPECT_TRUE(run(q->ack(unknown)).has_value());
    EXPECT_EQ(error_of(run(q->nack(unknown, std::nullopt)))->kind(), Kind::NotFound);
    EXPECT_EQ(error_of(run(q->heartbeat(unknown)))->kind(), Kind::NotFound);
}

TEST_P(QueueConformance, StaleTokensSettleNothing) {
    auto q = make();
    enqueue(*q, "jobs", "p");
    auto lease = dequeue(*q, "jobs");
    ASSERT_TRUE(lease);
    const Lease stale = stale_copy(*lease);
    // An ack with a stale token reports success but settles nothing, as the depth below shows.
    EXPECT_TRUE(run(q->ack(stale)).has_value());
    EXPECT_TRUE(failed_with(run(q->nack(stale, std::nullopt)), Kind::Precondition,
                            "lease lost: another worker owns this job"));
    EXPECT_TRUE(failed_with(run(q->heartbeat(stale)), Kind::Precondition,
                            "lease lost: another worker owns this job"));
    EXPECT_EQ(depth(*q, "jobs"), depth_of(0, 1, 0));
    ack(*q, *lease);
    EXPECT_EQ(depth(*q, "jobs"), depth_of(0, 0, 0));
}

TEST_P(QueueConformance, EarliestDueJobComesFirst) {
    auto q = make();
    JobId first = enqueue(*q, "jobs", "1");
    // The 5 ms gap gives the two jobs distinct enqueue times, so their order is well defined.
    sleep_ms(5);
    JobId second = enqueue(*q, "jobs", "2");
    EnqueueOptions later;
    later.delay = Duration::millis(300);
    // Started before the delayed enqueue. While the window is open, the 300 ms delay cannot yet
    // have passed, so the empty-dequeue check is made only then.
    Window not_due(std::chrono::milliseconds(300));
    enqueue(*q, "jobs", "3", later);
    auto a = dequeue(*q, "jobs");
    auto b = dequeue(*q, "jobs");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->id, first);
    EXPECT_EQ(b->id, second);
    auto c = dequeue(*q, "jobs");
    if (not_due.open()) {
        EXPECT_FALSE(c.has_value());
    }
}

TEST_P(QueueConformance, NamespacesAndQueuesAreApart) {
    // Two namespaces on one backend. Neither sees the other's jobs, and within a, "jobs" and
    // "other" stay apart as well.
    auto a = make_in("nsaqc" + random_namespace(10));
    auto b = make_in("nsbqc" + random_namespace(10));
    enqueue(*a, "jobs", "for a");
    enqueue(*a, "other", "elsewhere");
    EXPECT_EQ(depth(*b, "jobs"), depth_of(0, 0, 0));
    EXPECT_FALSE(dequeue(*b, "jobs").has_value());
    auto lease = dequeue(*a, "jobs");
    ASSERT_TRUE(lease);
    EXPECT_EQ(lease->payload, "for a");
    EXPECT_FALSE(dequeue(*a, "jobs").has_value());
}

// --- waiting ---------------------------------------------------------------------

TEST_P(QueueConformance, DequeueWaitsForDelayedJobsAndNoLonger) {
    auto q = make();
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(dequeue(*q, "jobs", Duration::seconds(30), Duration::zero()).has_value());
    // One attempt, not a wait; the bound leaves room for a busy machine.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));

    t0 = std::chrono::steady_clock::now();
    // With nothing to take, the dequeue waits out the whole 450 ms; 440 allows for timer rounding.
    EXPECT_FALSE(dequeue(*q, "jobs", Duration::seconds(5), Duration::millis(450)).has_value());
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(440));

    EnqueueOptions delayed;
    delayed.delay = Duration::millis(600);
    t0 = std::chrono::steady_clock::now();
    Window not_due(std::chrono::milliseconds(600));
    JobId id = enqueue(*q, "jobs", "later", delayed);
    auto waiting = depth(*q, "jobs");
    if (not_due.open()) {
        EXPECT_EQ(waiting, depth_of(0, 0, 1));
    }
    auto early = dequeue(*q, "jobs", Duration::seconds(5), Duration::millis(200));
    if (not_due.open()) {
        EXPECT_FALSE(early.has_value());
    }
    // A slow machine may let the early dequeue take the job already; otherwise wait up to 30 s for
    // it.
    auto lease = early ? std::move(early) : dequeue(*q, "jobs", Duration::seconds(5), Duration::seconds(30));
    ASSERT_TRUE(lease);
    EXPECT_EQ(lease->id, id);
    // The job is leased no sooner than 590 ms after the enqueue began, 10 ms short of the 600 ms
    // delay to allow for rounding.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(590));
}

// Dequeue takes its two durations by name: a long visibility with no wait
// returns at once, and a short visibility with a long wait leases briefly.
TEST_P(QueueConformance, WaitAndVisibilityAreNotSwapped) {
    auto q = make();
    auto t0 = std::chrono::steady_clock::now();
    auto none = run(q->dequeue("jobs", DequeueTiming{.visibility = Duration::seconds(10), .wait = Duration::zero()}));
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));  // not the 10 s

    enqueue(*q, "jobs", "p");
    auto lease = run(q->dequeue("jobs", DequeueTiming{.visibility = Duration::millis(300), .wait = Duration::seconds(10)}));
    ASSERT_TRUE(lease && lease->has_value());
    // The lease ends within about 300 ms, nowhere near the 10 s wait.
    EXPECT_LT((*lease)->leased_until, wall_now().saturating_add(Duration::seconds(2)));
    sleep_ms(450);
    EXPECT_EQ(depth(*q, "jobs"), depth_of(1, 0, 0));  // ran out after the visibility, not the wait
}

TEST_P(QueueConformance, CancellingAWaitingDequeueStopsItAndClaimsNothing) {
    auto q = make();
    // Cancelled 300 ms into a 20 s wait, with up to 10 s allowed for the call to finish.
    auto outcome = cancel_midway(q->dequeue("jobs", DequeueTiming{Duration::seconds(30), Duration::seconds(20)}),
                                 std::chrono::milliseconds(300), std::chrono::seconds(10));
    ASSERT_TRUE(outcome.completed);
    // Well before the 20 s wait; the bound leaves room for a busy machine.
    EXPECT_LT(outcome.after_cancel, std::chrono::seconds(5));
    JobId id = enqueue(*q, "jobs", "p");
    sleep_ms(450);  // two poll intervals: a dequeue still polling would have claimed it
    EXPECT_EQ(depth(*q, "jobs"), depth_of(1, 0, 0));
    auto lease = dequeue(*q, "jobs");
    ASSERT_TRUE(lease);
    EXPECT_EQ(lease->id, id);
}

// --- deduplication and given ids -------------------------------------------------

TEST_P(QueueConformance, DedupIdsHoldTheirSlotForTheWindow) {
    // A 400 ms dedup window, short enough for the test to watch it run out.
    auto q = make(QueueSettings{.dedup_window = Duration::millis(400)});
    // A hit 250 ms in must reach the queue within the 400 ms window; a round
    // in which the machine fell behind runs again on a queue of its own.
    std::string jobs;
    JobId a;
    bool in_time = false;
    for (int round = 0; round < 5 && !in_time; ++round) {
        jobs = "jobs-" + std::to_string(round);
        Window slot(std::chrono::milliseconds(400));
        a = enqueue(*q, jobs, "one", with_dedup("order-1"));
        JobId b = enqueue(*q, jobs, "two", with_dedup("order-1"));
        sleep_ms(250);
        JobId hit = enqueue(*q, jobs, "three", with_dedup("order-1"));
        // If 400 ms passed before the third enqueue returned, the window may have closed already,
        // so the round's checks are void.
        if (!slot.open()) continue;
        in_time = true;
        EXPECT_EQ(a, b);
        EXPECT_EQ(hit, a);
        EXPECT_EQ(depth(*q, jobs), depth_of(1, 0, 0));
    }
    ASSERT_TRUE(in_time) << "the machine fell behind in every round";
    // The same dedup id in another queue is another slot.
    JobId other = enqueue(*q, "other", "one", with_dedup("order-1"));
    // Dedup slots are per queue, so "other" gets a new job.
    EXPECT_NE(other, a);
    // The hit did not extend the window.
    sleep_ms(250);
    // About 500 ms after a was enqueued, past its 400 ms window, so a new job is made even though
    // the hit at 250 ms came later.
    JobId c = enqueue(*q, jobs, "four", with_dedup("order-1"));
    EXPECT_NE(c, a);
    EXPECT_EQ(depth(*q, jobs), depth_of(2, 0, 0));
    // After a maintain pass the expired slot is gone as well.
    sleep_ms(450);
    maintain(*q);
    JobId d = enqueue(*q, jobs, "five", with_dedup("order-1"));
    // c was enqueued over 400 ms earlier, so its slot has expired as well, and d is a fresh job.
    EXPECT_NE(d, c);
}

TEST_P(QueueConformance, GivenIdsAreIdempotentWithinTheirQueue) {
    auto q = make();
    const JobId id = fresh_id();
    EXPECT_EQ(enqueue(*q, "jobs", "first", with_id(id)), id);
    EXPECT_EQ(enqueue(*q, "jobs", "second", with_id(id)), id);
    EXPECT_EQ(depth(*q, "jobs"), depth_of(1, 0, 0));
    // The same given id in another queue is refused instead of being mapped to the existing job.
    EXPECT_TRUE(failed_with(run(q->enqueue("other", "p", with_id(id))), Kind::Precondition,
                            "requested job id already exists for another queue"));
    // A failed insert leaves no dedup slot behind ...
    EXPECT_TRUE(failed_with(run(q->enqueue("other", "p", with_id(id, "d1"))), Kind::Precondition,
                            "requested job id already exists for another queue"));
    // The refused insert did not claim "d1", so this enqueue gets a new id.
    JobId next = enqueue(*q, "other", "p", with_dedup("d1"));
    EXPECT_NE(next, id);
    // ... and a repeated given id with a dedup id refreshes nothing it should not.
    const JobId id2 = fresh_id();
    EXPECT_EQ(enqueue(*q, "jobs", "x", with_id(id2, "d2")), id2);
    // Within the window, dedup id "d2" still maps to id2, so a fresh given id yields id2 and makes
    // no new job.
    EXPECT_EQ(enqueue(*q, "jobs", "y", with_id(fresh_id(), "d2")), id2);
    auto lease = dequeue(*q, "jobs");
    ASSERT_TRUE(lease);
    // The repeated given id did not replace the first job's payload.
    EXPECT_EQ(lease->payload, "first");
}

// --- failed deliveries -------------------------------------------------------------

TEST_P(QueueConformance, SpentJobsMoveToTheDeadLetterQueueAndDieThere) {
    const std::string ns = "qc" + random_namespace(10);
    auto q = make_in(ns);
    JobId id = enqueue(*q, "mail", "p", with_attempts(1));
    auto lease = dequeue(*q, "mail");
    ASSERT_TRUE(lease);
    // With max_attempts 1, this nack spends the last attempt, so the job moves to mail.dlq.
    nack(*q, *lease);
    EXPECT_EQ(depth(*q, "mail"), depth_of(0, 0, 0));
    EXPECT_EQ(depth(*q, "mail.dlq"), depth_of(1, 0, 0));
    auto dead_letter = dequeue(*q, "mail.dlq");
    ASSERT_TRUE(dead_letter);
    EXPECT_EQ(dead_letter->id, id);
    // The dead-letter lease names mail.dlq, and the attempt counts carry over unchanged.
    EXPECT_EQ(dead_letter->queue, "mail.dlq");
    EXPECT_EQ(dead_letter->attempt, 1u);
    EXPECT_EQ(dead_letter->max_attempts, 1u);
    // A nack in the dlq creates no mail.dlq.dlq; the job simply dies.
    nack(*q, *dead_letter);
    EXPECT_EQ(depth(*q, "mail"), depth_of(0, 0, 0));
    EXPECT_EQ(depth(*q, "mail.dlq"), depth_of(0, 0, 0));
    EXPECT_EQ(depth(*q, "mail.dlq.dlq"), depth_of(0, 0, 0));
    // A dead job is kept: its lease is lost rather than gone, also after maintain.
    maintain(*q);
    EXPECT_TRUE(failed_with(run(q->nack(*dead_letter, std::nullopt)), Kind::Precondition,
                            "lease lost: another worker owns this job"));
}

TEST_P(QueueConformance, NackRetriesAfterRetryInOrTheBackoff) {
    auto q = make();
    JobId id = enqueue(*q, "jobs", "p", with_attempts(3));
    auto first = dequeue(*q, "jobs");
    ASSERT_TRUE(first);
    // retry_delay gives the same backoff the queue applies (no retry_in, delivery 1, derived from
    // the id), so the test knows the exact delay.
    const auto expected = queue::retry_delay(std::nullopt, 1, id).to_chrono();
    auto t0 = std::chrono::steady_clock::now();
    Window backing_off(std::chrono::duration_cast<std::chrono::milliseconds>(expected));
    nack(*q, *first);  // backoff for delivery 1: between 750 and 1250 ms, fixed by the id
    auto waiting = depth(*q, "jobs");
    if (backing_off.open()) {
        EXPECT_EQ(waiting, depth_of(0, 0, 1));
    }
    auto early = dequeue(*q, "jobs");
    if (backing_off.open()) {
        EXPECT_FALSE(early.has_value());
    }
    auto second = early ? std::move(early) : dequeue(*q, "jobs", Duration::seconds(30), Duration::seconds(30));
    ASSERT_TRUE(second);
    // 20 ms of slack for timer and clock rounding.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, expected - std::chrono::milliseconds(20));
    EXPECT_EQ(second->attempt, 2u);

    t0 = std::chrono::steady_clock::now();
    // An explicit retry_in of 300 ms replaces the backoff.
    nack(*q, *second, Duration::millis(300));
    auto third = dequeue(*q, "jobs", Duration::seconds(30), Duration::seconds(30));
    ASSERT_TRUE(third);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(290));
    EXPECT_EQ(third->attempt, 3u);
    nack(*q, *third, Duration::seconds(43'200));  // the last delivery: dead-lettered, the delay does not apply
    EXPECT_EQ(depth(*q, "jobs.dlq"), depth_of(1, 0, 0));
}

TEST_P(QueueConformance, ExpiredLeasesAreReclaimedByTheNextDequeue) {
    auto q = make();
    enqueue(*q, "jobs", "p", with_attempts(2));
    auto first = dequeue(*q, "jobs", Duration::millis(200));
    ASSERT_TRUE(first);
    // 300 ms is well past the 200 ms lease.
    sleep_ms(300);
    // Ran out but not reclaimed: counted visible, and still extendable.
    EXPECT_EQ(depth(*q, "jobs"), depth_of(1, 0, 0));
    auto second = dequeue(*q, "jobs", Duration::seconds(30));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->id, first->id);
    // Reclaiming counts as a new delivery, with attempt 2 and a new token.
    EXPECT_EQ(second->attempt, 2u);
    EXPECT_NE(second->lease_token, first->lease_token);
    // The first holder has lost it: ack is a no-op, nack and heartbeat fail.
    EXPECT_TRUE(run(q->ack(*first)).has_value());
    // The first holder's ack left the second lease in flight.
    EXPECT_EQ(depth(*q, "jobs"), depth_of(0, 1, 0));
    EXPECT_TRUE(failed_with(run(q->heartbeat(*first)), Kind::Precondition,
                            "lease lost: another worker owns this job"));
    EXPECT_TRUE(failed_with(run(q->nack(*first, std::nullopt)), Kind::Precondition,
                            "lease lost: another worker owns this job"));

    ack(*q, *second);

    // An expiry that spends the last attempt moves the job to the dead-letter
    // queue; one that spends it there leaves it dead.
    enqueue(*q, "jobs", "q", with_attempts(1));
    auto only = dequeue(*q, "jobs", Duration::millis(150));
    ASSERT_TRUE(only);
    sleep_ms(250);
    // The lease on the job's only attempt has run out. This dequeue moves the job to jobs.dlq and
    // finds nothing else in jobs.
    EXPECT_FALSE(dequeue(*q, "jobs").has_value());
    EXPECT_EQ(depth(*q, "jobs.dlq"), depth_of(1, 0, 0));
    auto in_dlq = dequeue(*q, "jobs.dlq", Duration::millis(150));
    ASSERT_TRUE(in_dlq);
    EXPECT_EQ(in_dlq->attempt, 1u);
    sleep_ms(250);
    EXPECT_FALSE(dequeue(*q, "jobs.dlq").has_value());  // dead now
    EXPECT_EQ(depth(*q, "jobs.dlq"), depth_of(0, 0, 0));
}

TEST_P(QueueConformance, HeartbeatExtendsByTheVisibility) {
    auto q = make();
    // The heartbeat must reach the queue within the first lease, and the
    // checks after it within the extended one; a round in which the machine
    // fell behind runs again on a queue of its own.
    bool in_time = false;
    for (int round = 0; round < 5 && !in_time; ++round) {
        const std::string jobs = "jobs-" + std::to_string(round);
        enqueue(*q, jobs, "p");
        // Started just before the dequeue, so this window closes no later than the 600 ms lease
        // ends.
        Window first(std::chrono::milliseconds(600));
        auto lease = dequeue(*q, jobs, Duration::millis(600));
        ASSERT_TRUE(lease);
        sleep_ms(400);
        // Started before the heartbeat, so it closes no later than the extended lease ends.
        Window extended(std::chrono::milliseconds(600));
        auto beat = run(q->heartbeat(*lease));
        if (!first.open()) continue;
        ASSERT_TRUE(beat.has_value()) << beat.error().display();
        sleep_ms(400);  // past the first end, within the extended one
        auto held = depth(*q, jobs);
        auto other = dequeue(*q, jobs);
        // If the extended lease may already have run out, the checks below prove nothing and the
        // round is retried.
        if (!extended.open()) continue;
        in_time = true;
        EXPECT_EQ(held, depth_of(0, 1, 0));
        EXPECT_FALSE(other.has_value());
        ack(*q, *lease);
        EXPECT_EQ(depth(*q, jobs), depth_of(0, 0, 0));
    }
    ASSERT_TRUE(in_time) << "the machine fell behind in every round";
}

// --- maintain ----------------------------------------------------------------------

TEST_P(QueueConformance, MaintainReapsRetainsAndReclaims) {
    // A 300 ms retention lets maintain reap acked jobs within the test; the dedup window stays at
    // 300 s.
    auto q = make(QueueSettings{.dedup_window = Duration::seconds(300), .retention = Duration::millis(300)});
    maintain(*q);  // nothing stored: fine

    enqueue(*q, "jobs", "done");
    auto done = dequeue(*q, "jobs");
    ASSERT_TRUE(done);
    Window retained(std::chrono::milliseconds(300));
    ack(*q, *done);
    maintain(*q);  // younger than the retention: kept
    // Precondition rather than NotFound shows the acked job is still stored.
    auto kept = error_of(run(q->nack(*done, std::nullopt)));
    ASSERT_TRUE(kept);
    if (retained.open()) {
        EXPECT_EQ(kept->kind(), Kind::Precondition);
    }

    enqueue(*q, "jobs", "dead", with_attempts(1));
    auto dying = dequeue(*q, "jobs");
    ASSERT_TRUE(dying);
    nack(*q, *dying);
    auto dead = dequeue(*q, "jobs.dlq");
    ASSERT_TRUE(dead);
    nack(*q, *dead);

    enqueue(*q, "other", "expiring");
    auto expiring = dequeue(*q, "other", Duration::millis(100));
    ASSERT_TRUE(expiring);
    // By now the acked job is past its retention and the 100 ms lease has run out.
    sleep_ms(400);
    maintain(*q);
    // The done job is gone, the dead one stays, the expired lease is back.
    EXPECT_EQ(error_of(run(q->nack(*done, std::nullopt)))->kind(), Kind::NotFound);
    EXPECT_EQ(error_of(run(q->heartbeat(*done)))->kind(), Kind::NotFound);
    // The dead job is also older than the retention, yet it is still stored: maintain reaps only
    // done jobs.
    EXPECT_EQ(error_of(run(q->nack(*dead, std::nullopt)))->kind(), Kind::Precondition);
    EXPECT_EQ(depth(*q, "other"), depth_of(1, 0, 0));
    auto again = dequeue(*q, "other");
    ASSERT_TRUE(again);
    // The lease reclaimed by maintain counts as a second delivery.
    EXPECT_EQ(again->attempt, 2u);
}

// --- concurrency -------------------------------------------------------------------

TEST_P(QueueConformance, ConcurrentDequeuersShareOutEachJobOnce) {
    auto q = make();
    // One job, many waiting dequeuers: exactly one gets it.
    enqueue(*q, "one", "p");
    std::vector<std::future<Result<std::optional<Lease>>>> racers;
    for (int i = 0; i < 8; ++i)
        racers.push_back(std::async(std::launch::async, [q] {
            // Eight threads each dequeue with a 300 ms wait; only one of them may lease the single
            // job.
            return run_shared(q->dequeue("one", DequeueTiming{Duration::seconds(30), Duration::millis(300)}));
        }));
    int winners = 0;
    for (auto& f : racers) {
        auto r = f.get();
        ASSERT_TRUE(r) << r.error().display();
        winners += r->has_value() ? 1 : 0;
    }
    EXPECT_EQ(winners, 1);

    // Many jobs, several workers acking: every job is delivered once.
    constexpr int kJobs = 120;
    std::set<JobId> enqueued;
    for (int i = 0; i < kJobs; ++i) enqueued.insert(enqueue(*q, "many", std::to_string(i)));
    std::mutex mutex;
    std::multiset<JobId> delivered;
    std::vector<std::thread> workers;
    for (int w = 0; w < 6; ++w)
        workers.emplace_back([&, q] {
            for (;;) {
                auto r = run_shared(q->dequeue("many", DequeueTiming{Duration::seconds(30), Duration::zero()}));
                // A worker stops at its first empty dequeue or error. All jobs were enqueued
                // beforehand, so an empty dequeue means nothing is left to take.
                if (!r || !r->has_value()) return;
                {
                    std::lock_guard lock(mutex);
                    // A multiset, so any job delivered twice would push the size past kJobs.
                    delivered.insert((*r)->id);
                }
                (void)run_shared(q->ack(**r));
            }
        });
    for (auto& t : workers) t.join();
    EXPECT_EQ(delivered.size(), static_cast<std::size_t>(kJobs));
    // Every enqueued id was delivered, and no other id was.
    EXPECT_EQ(std::set<JobId>(delivered.begin(), delivered.end()), enqueued);
    EXPECT_EQ(depth(*q, "many"), depth_of(0, 0, 0));
}

TEST_P(QueueConformance, ConcurrentEnqueuesOfOneDedupIdMakeOneJob) {
    auto q = make();
    std::vector<std::future<Result<JobId>>> calls;
    for (int i = 0; i < 8; ++i)
        calls.push_back(std::async(std::launch::async, [q, i] {
            // Eight concurrent enqueues share dedup id "same" but carry different payloads.
            return run_shared(q->enqueue("jobs", std::to_string(i), with_dedup("same")));
        }));
    std::set<JobId> ids;
    for (auto& f : calls) {
        auto r = f.get();
        ASSERT_TRUE(r) << r.error().display();
        ids.insert(*r);
    }
    // All eight calls returned the same id, and only one job was stored.
    EXPECT_EQ(ids.size(), 1u);
    EXPECT_EQ(depth(*q, "jobs"), depth_of(1, 0, 0));
}

}  // namespace
}  // namespace kelto::test
