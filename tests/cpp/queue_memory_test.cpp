#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "queue/memory_queue.hpp"
#include "queue_conformance.hpp"
#include "support/sweep_probe.hpp"

namespace kelto::test {
namespace {

INSTANTIATE_TEST_SUITE_P(Memory, QueueConformance,
                         ::testing::Values(QueueHarness{"Memory",
                                                        [](std::string ns, QueueSettings s) {
                                                            return std::make_shared<MemoryQueue>(
                                                                std::move(ns), s.dedup_window, s.retention);
                                                        }}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kelto::test

namespace kelto::test {
namespace {

// A monotonic clock the test moves by hand.
class ManualClock {
public:
    MemoryQueue::Instant now() const { return MemoryQueue::Instant(std::chrono::nanoseconds(offset_.load())); }
    void advance(Duration d) { offset_ += d.to_chrono().count(); }

private:
    std::atomic<std::int64_t> offset_{std::chrono::hours(1) / std::chrono::nanoseconds(1)};
};

class MemoryQueueTest : public ::testing::Test {
protected:
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    MemoryQueue queue{"ns", Duration::seconds(60), Duration::seconds(100), [c = clock] { return c->now(); }};

    template <class T>
    T ok(asio::awaitable<Result<T>> op) {
        auto r = block_on(std::move(op));
        EXPECT_TRUE(r.has_value()) << r.error().display();
        return std::move(r).value();
    }
    Lease lease_of(std::string name, Duration visibility = Duration::seconds(30)) {
        auto r = ok(queue.dequeue(std::move(name), DequeueTiming{visibility, Duration::zero()}));
        EXPECT_TRUE(r.has_value());
        return r ? *r : Lease{};
    }
};

// Settled jobs and spent slots leave the maps, so a long-running process
// holds only what is still live (plus dead jobs, which an operator removes).
TEST_F(MemoryQueueTest, MaintainBoundsTheMapsAtTheExactRetention) {
    EnqueueOptions dedup;
    dedup.dedup_id = "once";
    ok(queue.enqueue("jobs", "a", dedup));
    ok(queue.ack(lease_of("jobs")));
    EXPECT_EQ(queue.job_count(), 1u);
    EXPECT_EQ(queue.dedup_count(), 1u);

    clock->advance(Duration::from_parts(59, 999'999'999));
    ok(queue.maintain());
    EXPECT_EQ(queue.dedup_count(), 1u);
    clock->advance(Duration::nanos(1));  // the window has passed
    ok(queue.maintain());
    EXPECT_EQ(queue.dedup_count(), 0u);
    EXPECT_EQ(queue.job_count(), 1u);

    clock->advance(Duration::from_parts(39, 999'999'999));
    ok(queue.maintain());
    EXPECT_EQ(queue.job_count(), 1u);
    clock->advance(Duration::nanos(1));  // age == retention: removed
    ok(queue.maintain());
    EXPECT_EQ(queue.job_count(), 0u);
}

// Claims look only at the queue's own due jobs, however many jobs the
// process holds elsewhere, and depth counts by the same index.
TEST_F(MemoryQueueTest, ClaimsAndDepthReadTheQueuesOwnIndex) {
    for (int i = 0; i < 20'000; ++i) {
        ok(queue.enqueue("bulk", "x", {}));
    }
    for (int i = 0; i < 20'000; ++i) ok(queue.ack(lease_of("bulk")));
    EnqueueOptions later;
    later.delay = Duration::seconds(5);
    ok(queue.enqueue("mine", "later", later));
    JobId now_id = ok(queue.enqueue("mine", "now", {}));
    Lease lease = lease_of("mine", Duration::seconds(2));
    EXPECT_EQ(lease.id, now_id);
    EXPECT_EQ(ok(queue.depth("mine")), depth_of(0, 1, 1));
    clock->advance(Duration::seconds(2));  // the lease ends exactly now: visible
    EXPECT_EQ(ok(queue.depth("mine")), depth_of(1, 0, 1));
    clock->advance(Duration::seconds(1));
    Lease again = lease_of("mine");  // reclaimed and due at once; the delayed job is not due yet
    EXPECT_EQ(again.attempt, 2u);
    EXPECT_EQ(again.id, now_id);
    clock->advance(Duration::seconds(2));
    EXPECT_EQ(ok(queue.depth("mine")), depth_of(1, 1, 0));
    EXPECT_EQ(ok(queue.depth("bulk")), depth_of(0, 0, 0));
}


// Each pass of maintain (done jobs, leases that ran out queue by queue, spent
// dedup slots) lets go of the lock between slices; an enqueue made meanwhile
// gets through, and every pass still finishes its work.
TEST_F(MemoryQueueTest, MaintainWorksInSlicesAndLetsCallsIn) {
    MemoryQueue sliced{"ns", Duration::seconds(60), Duration::seconds(100), [c = clock] { return c->now(); }};
    for (int i = 0; i < 400; ++i) {
        EnqueueOptions options;
        options.dedup_id = "d" + std::to_string(i);
        ok(sliced.enqueue("q" + std::to_string(i % 50), "x", options));
    }
    const DequeueTiming timing{Duration::seconds(10), Duration::zero()};
    for (int q = 0; q < 50; ++q) {
        const std::string name = "q" + std::to_string(q);
        for (int i = 0; i < 4; ++i) ok(sliced.ack(*ok(sliced.dequeue(name, timing))));
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(ok(sliced.dequeue(name, timing)));
    }
    clock->advance(Duration::seconds(100));  // done jobs at the retention, leases and slots long over

    SweepProbe probe([&] { return sliced.job_count() + sliced.dedup_count(); },
                     [&] {
                         asio::io_context io;
                         EXPECT_TRUE(block_on(io, sliced.enqueue("other", "y", {})));
                     });
    sliced.slice_sweeps(20, probe.hook());  // a hash bucket is looked at whole: a few more at times
    ok(sliced.maintain());

    probe.expect_slices(800, 30, 20, 1);
    EXPECT_EQ(sliced.job_count(), 201u);
    EXPECT_EQ(sliced.dedup_count(), 0u);
    for (int q = 0; q < 50; ++q) EXPECT_EQ(ok(sliced.depth("q" + std::to_string(q))), depth_of(4, 0, 0)) << q;
}

}  // namespace
}  // namespace kelto::test
