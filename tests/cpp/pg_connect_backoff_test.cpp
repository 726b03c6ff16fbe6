// The pool's back-off after failed connects, on a clock the test drives: its
// schedule, attempts paced by time with a few out at once, and what a crowd
// of callers costs a server that is down or silent.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "pg/connect_backoff.hpp"

namespace kelto::pg {
namespace {

using namespace std::chrono_literals;
using Clock = ConnectBackoff::Clock;
using Kind = ConnectBackoff::Attempt::Kind;

std::optional<Kind> kind_of(const std::optional<ConnectBackoff::Attempt>& attempt) {
    if (!attempt) return std::nullopt;
    return attempt->kind;
}

TEST(ConnectBackoffTest, DelaysGrowFrom50msDoublingToOneSecondEachJitteredWithinItsUpperHalf) {
    struct Case {
        std::uint32_t failures;
        std::uint64_t step_ms;
    };
    const Case cases[] = {{1, 50},   {2, 100},  {3, 200},  {4, 400},  {5, 800},
                          {6, 1000}, {7, 1000}, {40, 1000}, {std::numeric_limits<std::uint32_t>::max(), 1000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failures);
        EXPECT_EQ(connect_backoff_delay(c.failures, 0.0), Duration::millis(c.step_ms / 2));
        EXPECT_EQ(connect_backoff_delay(c.failures, 0.5), Duration::nanos(c.step_ms * 750'000));
        EXPECT_EQ(connect_backoff_delay(c.failures, 1.0), Duration::millis(c.step_ms));
        // A jitter out of its range is held to it.
        EXPECT_EQ(connect_backoff_delay(c.failures, -3.0), Duration::millis(c.step_ms / 2));
        EXPECT_EQ(connect_backoff_delay(c.failures, 7.0), Duration::millis(c.step_ms));
    }
}

TEST(ConnectBackoffTest, AfterAFailureAttemptsGoAStepApartUntilOneSucceeds) {
    ConnectBackoff b(42);
    const auto t0 = Clock::now();
    // Healthy: any number of attempts at once.
    auto first = b.may_try(t0), second = b.may_try(t0);
    ASSERT_EQ(kind_of(first), Kind::free);
    ASSERT_EQ(kind_of(second), Kind::free);
    b.failed(*first, t0, DbFailure::io("connection refused"));
    EXPECT_EQ(b.failures(), 1u);
    ASSERT_TRUE(b.last_failure());
    EXPECT_EQ(b.last_failure()->message, "connection refused");
    EXPECT_GE(b.retry_at(), t0 + 25ms);
    EXPECT_LE(b.retry_at(), t0 + 50ms);
    // The other attempt of the same crowd adds no step of its own.
    b.failed(*second, t0 + 1ms, DbFailure::io("connection reset by peer"));
    EXPECT_EQ(b.failures(), 1u);
    EXPECT_EQ(b.last_failure()->message, "connection reset by peer");

    EXPECT_EQ(kind_of(b.may_try(t0 + 24ms)), std::nullopt);
    const auto first_due = b.retry_at();
    auto probe = b.may_try(first_due);
    ASSERT_EQ(kind_of(probe), Kind::probe);
    EXPECT_EQ(kind_of(b.may_try(first_due)), std::nullopt) << "a second attempt in the same step";
    // An attempt abandoned (cancelled) passes its turn, the schedule
    // unchanged: the next goes when the step booked for it has passed, and
    // takes the step the abandoned one would have.
    const auto booked = b.retry_at();
    b.abandoned(*probe);
    EXPECT_EQ(b.failures(), 1u);
    EXPECT_EQ(b.retry_at(), booked);
    probe = b.may_try(booked);
    ASSERT_EQ(kind_of(probe), Kind::probe);
    EXPECT_GE(b.retry_at(), booked + 50ms);
    EXPECT_LE(b.retry_at(), booked + 100ms);
    const auto t1 = b.retry_at();
    b.failed(*probe, t1, DbFailure::io("connection refused"));
    EXPECT_EQ(b.failures(), 2u);
    EXPECT_GE(b.retry_at(), t1 + 50ms);
    EXPECT_LE(b.retry_at(), t1 + 100ms);

    probe = b.may_try(b.retry_at());
    ASSERT_EQ(kind_of(probe), Kind::probe);
    b.succeeded(*probe);
    EXPECT_EQ(b.failures(), 0u);
    EXPECT_FALSE(b.last_failure());
    EXPECT_EQ(kind_of(b.may_try(t1)), Kind::free);
    EXPECT_EQ(kind_of(b.may_try(t1)), Kind::free);
}

// 32 callers, each trying again 10 ms after a failure, through an outage of
// 30 s and the server's return, on the test's clock: the server sees a
// handful of attempts a second, and the first attempt after it is back comes
// within a second.
TEST(ConnectBackoffTest, ACrowdDuringAnOutageMakesAFewAttemptsASecondAndIsBackWithinASecond) {
    for (std::uint64_t seed : {1u, 2u, 3u, 4u, 5u}) {
        SCOPED_TRACE(seed);
        ConnectBackoff b(seed);
        const auto start = Clock::time_point{} + 1h;
        const auto back_at = start + 30s + 123ms;
        std::map<std::int64_t, int> attempts_in_second;
        std::optional<Clock::time_point> first_success;
        constexpr int kCallers = 32;
        constexpr int kMaxConnections = 10;  // how many a pool may open at once when healthy
        for (auto now = start; now < back_at + 5s && !first_success; now += 10ms) {
            int opened_together = 0;
            std::vector<ConnectBackoff::Attempt> out;
            for (int caller = 0; caller < kCallers && opened_together < kMaxConnections; ++caller) {
                if (auto attempt = b.may_try(now)) {
                    out.push_back(*attempt);
                    ++opened_together;
                    ++attempts_in_second[std::chrono::duration_cast<std::chrono::seconds>(now - start).count()];
                }
            }
            // Each attempt ends within the same tick: refused while down.
            for (auto attempt : out) {
                if (now >= back_at) {
                    b.succeeded(attempt);
                    first_success = now;
                } else {
                    b.failed(attempt, now, DbFailure::io("connection refused"));
                }
            }
        }
        for (const auto& [second, n] : attempts_in_second) EXPECT_LE(n, 20) << "in second " << second;
        int later = 0;
        for (const auto& [second, n] : attempts_in_second) later += second >= 5 && second < 30 ? n : 0;
        EXPECT_LE(later, 2 * 25) << "at most two a second once the delay is at its longest";
        ASSERT_TRUE(first_success);
        EXPECT_LE(*first_success - back_at, 1s + 10ms);
    }
}

// An attempt let out before a success belongs to a spell that success ended:
// when it fails later (a connect that hung through the outage), the server
// has just taken a connection, and nothing is held off.
TEST(ConnectBackoffTest, AFailureOfAnAttemptLetOutBeforeTheLastSuccessChangesNothing) {
    const auto t0 = Clock::time_point{} + 1h;
    struct Case {
        const char* name;
        bool late_one_in_the_back_off;  // let out as the back-off's own attempt, else freely before it
    };
    for (const Case c : {Case{"let out freely before the outage", false}, Case{"let out by the back-off", true}}) {
        SCOPED_TRACE(c.name);
        ConnectBackoff b(7);
        auto early = b.may_try(t0);
        ASSERT_TRUE(early);
        auto refused = b.may_try(t0);
        ASSERT_TRUE(refused);
        b.failed(*refused, t0 + 1ms, DbFailure::io("connection refused"));
        ASSERT_EQ(b.failures(), 1u);
        auto late = c.late_one_in_the_back_off ? b.may_try(b.retry_at()) : early;
        ASSERT_TRUE(late);
        // Past the next step, a further attempt gets through (`late` still out, if it went).
        auto through = b.may_try(b.retry_at() + 1s);
        ASSERT_TRUE(through);
        b.succeeded(*through);
        ASSERT_EQ(b.failures(), 0u);

        const auto failed_at = t0 + 10s;
        b.failed(*late, failed_at, DbFailure::io("timeout expired"));
        if (c.late_one_in_the_back_off) b.failed(*early, failed_at, DbFailure::io("timeout expired"));
        EXPECT_EQ(b.failures(), 0u);
        EXPECT_FALSE(b.last_failure());
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(b.may_try(failed_at)) << "held off after the success";

        // A failure of an attempt let out after the success starts a back-off of its own.
        auto fresh = b.may_try(failed_at);
        ASSERT_TRUE(fresh);
        b.failed(*fresh, failed_at + 1ms, DbFailure::io("connection refused"));
        EXPECT_EQ(b.failures(), 1u);
        EXPECT_GE(b.retry_at(), failed_at + 1ms + 25ms);
        EXPECT_LE(b.retry_at(), failed_at + 1ms + 50ms);
    }
}

// An attempt that hangs (an endpoint that takes the connection and never
// answers) holds up neither the schedule nor the server's return: once its
// step has passed, the next attempt goes while it is still out. Only a few
// are out at once, and the steps keep growing meanwhile.
TEST(ConnectBackoffTest, AnAttemptThatHangsDoesNotHoldUpTheNextOnceItsStepHasPassed) {
    ConnectBackoff b(11);
    const auto t0 = Clock::time_point{} + 1h;
    auto first = b.may_try(t0);
    ASSERT_TRUE(first);
    b.failed(*first, t0, DbFailure::io("connection refused"));

    std::vector<ConnectBackoff::Attempt> hanging;
    std::vector<Clock::duration> gaps;
    auto last = t0;
    for (int i = 0; i < 3; ++i) {
        const auto at = b.retry_at();
        EXPECT_FALSE(b.may_try(at - 1ms)) << "before its step has passed";
        auto attempt = b.may_try(at);
        ASSERT_TRUE(attempt) << "attempt " << i << " while " << hanging.size() << " hang";
        hanging.push_back(*attempt);
        gaps.push_back(at - last);
        last = at;
    }
    // The steps grow while the attempts hang: 25-50, 50-100, 100-200 ms.
    EXPECT_GE(gaps[1], 50ms);
    EXPECT_LE(gaps[1], 100ms);
    EXPECT_GE(gaps[2], 100ms);
    EXPECT_LE(gaps[2], 200ms);
    // Three out at once: no more, however long they hang, until one ends
    // (here abandoned by its caller).
    EXPECT_FALSE(b.may_try(last + 9s));
    b.abandoned(hanging.back());
    auto instead = b.may_try(last + 9s);
    ASSERT_TRUE(instead);
    hanging.back() = *instead;
    EXPECT_FALSE(b.may_try(last + 9s));
    // One ends at its own deadline: another may go a step after that failure.
    const auto timed_out = t0 + 10s;
    b.failed(hanging.front(), timed_out, DbFailure::io("timeout expired"));
    EXPECT_EQ(b.failures(), 2u);
    EXPECT_GE(b.retry_at(), timed_out + 200ms);
    EXPECT_LE(b.retry_at(), timed_out + 1s);
    auto next = b.may_try(b.retry_at());
    ASSERT_TRUE(next);
    // The server answers it: every attempt may go again, though two still hang.
    b.succeeded(*next);
    EXPECT_EQ(b.failures(), 0u);
    EXPECT_TRUE(b.may_try(b.retry_at()));
}

// 32 callers, each trying again 10 ms after a failure: the server refuses
// connections for 2 s, then takes them and never answers for 1 s (each
// attempt then ends at its 10 s connect timeout), then answers. The client is
// back within a second of that, whatever the jitter, with at most three
// attempts out at once and a few a second.
TEST(ConnectBackoffTest, AServerSilentForASecondAfterAnOutageIsTriedAgainWithinASecondOfAnswering) {
    for (std::uint64_t seed = 1; seed <= 20; ++seed) {
        SCOPED_TRACE(seed);
        ConnectBackoff b(seed);
        const auto start = Clock::time_point{} + 1h;
        const auto silent_at = start + 2s, answering_at = start + 3s;
        constexpr auto kConnectTimeout = 10s;
        std::vector<std::pair<Clock::time_point, ConnectBackoff::Attempt>> hanging;  // (ends at, attempt)
        std::map<std::int64_t, int> attempts_in_second;
        std::size_t most_out = 0;
        std::optional<Clock::time_point> first_success;
        for (auto now = start; now < answering_at + 15s && !first_success; now += 10ms) {
            for (auto it = hanging.begin(); it != hanging.end();) {
                if (it->first > now) {
                    ++it;
                    continue;
                }
                b.failed(it->second, now, DbFailure::io("timeout expired"));
                it = hanging.erase(it);
            }
            for (int caller = 0; caller < 32; ++caller) {
                auto attempt = b.may_try(now);
                if (!attempt) continue;
                ++attempts_in_second[std::chrono::duration_cast<std::chrono::seconds>(now - start).count()];
                if (now >= answering_at) {
                    b.succeeded(*attempt);
                    first_success = now;
                    break;
                }
                if (now >= silent_at) hanging.emplace_back(now + kConnectTimeout, *attempt);
                else b.failed(*attempt, now, DbFailure::io("connection refused"));
                most_out = std::max(most_out, hanging.size());
            }
        }
        ASSERT_TRUE(first_success);
        EXPECT_LE(*first_success - answering_at, 1s + 10ms);
        EXPECT_LE(most_out, 3u);
        for (const auto& [second, n] : attempts_in_second) EXPECT_LE(n, 20) << "in second " << second;
    }
}

}  // namespace
}  // namespace kelto::pg
