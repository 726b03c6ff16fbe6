#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "ratelimit/memory_rate_limiter.hpp"
#include "ratelimit_conformance.hpp"
#include "runtime/runtime.hpp"
#include "support/backend_info.hpp"
#include "support/sweep_probe.hpp"

namespace kelto::test {
namespace {

using Instant = MemoryRateLimiter::Instant;

// A monotonic clock the test moves by hand.
class ManualClock {
public:
    Instant now() const { return Instant(std::chrono::nanoseconds(offset_.load())); }
    void advance(Duration d) { offset_ += d.to_chrono().count(); }

private:
    std::atomic<std::int64_t> offset_{std::chrono::hours(1) / std::chrono::nanoseconds(1)};
};

// The one limiter is every client's: in memory the buckets are per process.
std::shared_ptr<RateLimiter> same_limiter(const std::shared_ptr<RateLimiter>& of, const std::string&) { return of; }

RateLimitHarness memory_harness() {
    auto clock = std::make_shared<ManualClock>();
    return RateLimitHarness{
        "Memory",
        [clock](std::string ns) {
            return std::make_shared<MemoryRateLimiter>(std::move(ns), true, [clock] { return clock->now(); });
        },
        same_limiter,
        [clock](Duration d) { clock->advance(d); },
        {},
    };
}

// On the real clock and the shared runtime, as the client runs it.
RateLimitHarness memory_real_clock_harness() {
    return RateLimitHarness{
        "MemoryRealClock",
        [](std::string ns) { return std::make_shared<MemoryRateLimiter>(std::move(ns), true); },
        same_limiter,
        {},
        [] { return asio::any_io_executor(Runtime::shared().executor()); },
    };
}

INSTANTIATE_TEST_SUITE_P(Memory, RateLimitConformance,
                         ::testing::Values(memory_harness(), memory_real_clock_harness()),
                         [](const auto& info) { return info.param.name; });

Duration secs(double s) { return duration_from_secs(s, Duration::max()); }

class MemoryRateLimiterTest : public ::testing::Test {
protected:
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    MemoryRateLimiter limiter{"ns", false, [c = clock] { return c->now(); }};

    Decision decide(std::string bucket, std::string key, Limit limit, FailOpen flag = FailOpen::InstanceDefault) {
        auto r = block_on(limiter.check(std::move(bucket), std::move(key), limit, flag));
        EXPECT_TRUE(r.has_value()) << r.error().display();
        return r ? *r : Decision{};
    }
    void advance(double s) { clock->advance(secs(s)); }
};

TEST_F(MemoryRateLimiterTest, ReportsItself) {
    EXPECT_EQ(describe_backend(limiter),
              (BackendInfo{"ratelimit", "memory", false, "per-process buckets, not shared across processes"}));
}

TEST_F(MemoryRateLimiterTest, SlidingWindowCarriesTheLastWindowIntoTheNext) {
    const Limit limit{10, Duration::seconds(60), RateLimitAlgo::SlidingWindow};
    advance(1);
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(decide("w", "k", limit).allowed) << i;
    Decision denied = decide("w", "k", limit);
    EXPECT_FALSE(denied.allowed);
    EXPECT_EQ(denied.retry_after, Duration::seconds(59));
    EXPECT_EQ(denied.reset_after, Duration::seconds(59));

    advance(59.001);  // just into the second window: the first's 10 weigh 9.9998
    Decision first = decide("w", "k", limit);
    EXPECT_TRUE(first.allowed);
    EXPECT_EQ(first.remaining, 0u);
    EXPECT_FALSE(decide("w", "k", limit).allowed);
    advance(5.999);  // 6 s in: 10 × 0.9 + 1 = 10, still not under the limit
    EXPECT_FALSE(decide("w", "k", limit).allowed);
    advance(0.1);
    EXPECT_TRUE(decide("w", "k", limit).allowed);

    advance(120);  // two windows on: nothing counts
    EXPECT_EQ(decide("w", "k", limit).remaining, 9u);
}

TEST_F(MemoryRateLimiterTest, WindowsStartWhenTheLimiterIsBuilt) {
    const Limit limit{3, Duration::seconds(60), RateLimitAlgo::SlidingWindow};
    advance(59.5);
    EXPECT_EQ(decide("w", "k", limit).reset_after, Duration::millis(500));
    advance(0.5);
    EXPECT_EQ(decide("w", "k", limit).reset_after, Duration::seconds(60));
}

TEST_F(MemoryRateLimiterTest, FailOpenFlagChangesNothing) {
    const Limit limit{1, Duration::seconds(60), RateLimitAlgo::TokenBucket};
    EXPECT_TRUE(decide("f", "k", limit, FailOpen::Deny).allowed);
    Decision denied = decide("f", "k", limit, FailOpen::Allow);
    EXPECT_FALSE(denied.allowed);  // the instance default is false, but nothing fails here anyway
    EXPECT_EQ(decide("f", "k", limit, FailOpen::InstanceDefault), denied);
}

TEST_F(MemoryRateLimiterTest, TwoLimitersInOneProcessCountApart) {
    MemoryRateLimiter other("ns", false, [c = clock] { return c->now(); });
    const Limit limit{1, Duration::seconds(60), RateLimitAlgo::TokenBucket};
    EXPECT_TRUE(decide("b", "k", limit).allowed);
    EXPECT_FALSE(decide("b", "k", limit).allowed);
    EXPECT_TRUE(other.check_now("b", "k", limit)->allowed);
}

TEST_F(MemoryRateLimiterTest, MaintainDropsPairsIdleForADay) {
    const Limit limit{1, Duration::seconds(60), RateLimitAlgo::TokenBucket};
    decide("idle", "old", limit);
    advance(1);
    decide("idle", "young", limit);
    advance(86'399);  // "old" idle for exactly 86,400 s, "young" for 86,399 s
    ASSERT_TRUE(block_on(limiter.maintain()));
    EXPECT_EQ(limiter.bucket_count(), 1u);
    EXPECT_EQ(decide("idle", "old", limit).remaining, 0u);  // starts again full
    EXPECT_EQ(limiter.bucket_count(), 2u);

    advance(86'399.999);  // "old" now idle for just under a day; "young" long past it
    ASSERT_TRUE(block_on(limiter.maintain()));
    EXPECT_EQ(limiter.bucket_count(), 1u);
    advance(0.001);
    ASSERT_TRUE(block_on(limiter.maintain()));
    EXPECT_EQ(limiter.bucket_count(), 0u);
}

// The purge lets go of the lock between slices, and checks made meanwhile
// get through, even ones that make the map grow under it (its pass then
// starts over: every idle pair still goes, every new one stays).
TEST_F(MemoryRateLimiterTest, ThePurgeWorksInSlicesAndLetsChecksIn) {
    const Limit limit{5, Duration::seconds(60), RateLimitAlgo::TokenBucket};
    for (int i = 0; i < 1'000; ++i) decide("idle", std::to_string(i), limit);
    advance(86'400);
    for (int i = 0; i < 10; ++i) decide("busy", std::to_string(i), limit);
    SweepProbe probe([&] { return limiter.bucket_count(); },
                     [&] {
                         for (int i = 0; i < 3'000; ++i) EXPECT_TRUE(limiter.check_now("new", std::to_string(i), limit));
                     });
    // A bucket of the hash map is looked at whole: a slice may pass 100 by a few.
    limiter.slice_sweeps(100, probe.hook());
    ASSERT_TRUE(block_on(limiter.maintain()));

    probe.expect_slices(1'010, 110, 9, 3'000);
    EXPECT_EQ(limiter.bucket_count(), 3'010u);
    EXPECT_EQ(decide("idle", "7", limit).remaining, 4u);  // starts again full
    EXPECT_EQ(decide("busy", "7", limit).remaining, 3u);
}

// The clock is read before the map lock, so a check can reach its pair after
// one that read a later time. It must not move the pair back in time.
class StaleReadingTest : public ::testing::Test {
protected:
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::function<void()> before_next_reading;  // runs inside the next clock read, on the checking thread
    MemoryRateLimiter limiter{"ns", true, [this] {
                                  Instant t = clock->now();
                                  if (auto hook = std::exchange(before_next_reading, nullptr)) hook();
                                  return t;
                              }};

    // A check that reads the clock, then lets `later` run to its end (on
    // another thread, with the clock moved on by `gap`) before taking the lock.
    Decision overtaken_check(std::string bucket, Limit limit, Duration gap, std::function<void()> later) {
        before_next_reading = [this, gap, later] {
            clock->advance(gap);
            std::thread(later).join();
        };
        return *limiter.check_now(bucket, "k", limit);
    }
};

TEST_F(StaleReadingTest, AnOvertakenWindowCheckDoesNotEraseTheNextWindow) {
    const Limit limit{5, Duration::seconds(60), RateLimitAlgo::SlidingWindow};
    clock->advance(Duration::seconds(59));
    Decision stale = overtaken_check("w", limit, Duration::seconds(2), [&] {
        for (int i = 0; i < 5; ++i) EXPECT_TRUE(limiter.check_now("w", "k", limit)->allowed);  // second window, full
    });
    EXPECT_FALSE(stale.allowed);  // its reading lies in the first window, but the second one is full
    EXPECT_FALSE(limiter.check_now("w", "k", limit)->allowed);
}

TEST_F(StaleReadingTest, AnOvertakenTokenCheckDoesNotRewindTheRefill) {
    const Limit limit{10, Duration::seconds(10), RateLimitAlgo::TokenBucket};  // a token a second
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(limiter.check_now("t", "k", limit)->allowed);
    Decision stale = overtaken_check("t", limit, Duration::millis(1500), [&] {
        EXPECT_TRUE(limiter.check_now("t", "k", limit)->allowed);  // 1.5 s later: one token, 0.5 left
    });
    EXPECT_FALSE(stale.allowed);
    clock->advance(Duration::millis(400));
    // 0.9 tokens now. Had the stale check set the pair back 1.5 s, 1.5 s of refill would be counted again.
    EXPECT_FALSE(limiter.check_now("t", "k", limit)->allowed);
}

}  // namespace
}  // namespace kelto::test
