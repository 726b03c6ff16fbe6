/*
 * A parameterised conformance suite that any RateLimiter implementation must pass, driven through
 * the fixture's helpers (make_default, make, peer, check, decide, advance, real_clock). It covers
 * argument errors, token-bucket spending and refill, sliding-window counting, the separation of
 * buckets, keys and namespaces, and the shared per-pair refill time. The concurrency tests use
 * hammer to run threads that record timestamped Hammer::Outcome values under one mutex.
 * worst_interval then checks, over every time interval, that the allowed outcomes stay within a
 * bound. On a real clock, timing asserts are loosened by `about` or guarded by Window objects, so
 * that elapsed wall time cannot make them flaky.
 */
#include "ratelimit_conformance.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelto::test {
namespace {

using SteadyClock = std::chrono::steady_clock;

// The longest period the argument checks accept; one second more fails with "Limit.per exceeds the
// maximum". Tests use it so that refill or window roll-over cannot happen while they run.
constexpr Duration kLongest = Duration::seconds(3'153'600'000);

Limit token_limit(std::uint32_t max, Duration per) { return Limit{max, per, RateLimitAlgo::TokenBucket}; }
Limit window_limit(std::uint32_t max, Duration per) { return Limit{max, per, RateLimitAlgo::SlidingWindow}; }

// On a real clock time passes between checks and refills a little: on a
// busy machine, seconds.
::testing::AssertionResult about(Duration got, Duration want, bool real_clock) {
    // A simulated clock must match exactly; a real clock gets five seconds of slack either way.
    const double tolerance = real_clock ? 5.0 : 0.0;
    if (std::abs(got.as_secs_f64() - want.as_secs_f64()) <= tolerance) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << got.as_secs_f64() << " s; expected " << want.as_secs_f64() << " s";
}

// Each row is checked under all three FailOpen flags and must give the same error, so argument
// errors are never turned into a fail-open allow. The first row breaks every rule at once yet must
// report the empty bucket, which fixes the order of the checks.
TEST_P(RateLimitConformance, ArgumentErrorsComeFirstAreNeverFailedOpenAndConsumeNothing) {
    struct Row {
        std::string bucket, key;
        Limit limit;
        Error::Kind kind;
        std::string message;
    };
    // With max 2, a first decide on an untouched pair reports remaining 1; the final checks rely
    // on this.
    const Limit good = token_limit(2, Duration::seconds(60));
    const std::vector<Row> rows = {
        {"", "", Limit{0, Duration::zero(), RateLimitAlgo::TokenBucket}, Error::Kind::Invalid,
         "ratelimit bucket must not be empty"},
        {std::string(129, 'b'), "", good, Error::Kind::Limit, "bucket is 129 bytes; max is 128"},
        {"api", "", good, Error::Kind::Invalid, "ratelimit key must not be empty"},
        {"api", std::string(513, 'k'), good, Error::Kind::Limit, "key is 513 bytes; max is 512"},
        {"api", "user", Limit{0, Duration::zero(), RateLimitAlgo::SlidingWindow}, Error::Kind::Invalid,
         "Limit.max must be > 0"},
        {"api", "user", token_limit(2, Duration::zero()), Error::Kind::Invalid, "Limit.per must be > 0"},
        {"api", "user", window_limit(2, Duration::millis(500)), Error::Kind::Invalid,
         "Limit.per must be at least 1 second (the limiter has seconds precision)"},
        {"api", "user", token_limit(2, Duration::seconds(3'153'600'001)), Error::Kind::Limit,
         "Limit.per exceeds the maximum"},
    };
    // One limiter serves all 24 failing calls, so anything they consumed would show in the counts
    // below.
    auto limiter = make_default();
    for (const auto& row : rows) {
        for (FailOpen flag : {FailOpen::InstanceDefault, FailOpen::Allow, FailOpen::Deny}) {
            SCOPED_TRACE(row.message + " / flag " + std::to_string(static_cast<int>(flag)));
            EXPECT_TRUE(failed_with(check(*limiter, row.bucket, row.key, row.limit, flag), row.kind, row.message));
        }
    }
    // The longest bucket and key pass, and nothing above was counted against "api"/"user".
    EXPECT_EQ(decide(*limiter, std::string(128, 'b'), std::string(512, 'k'), good).remaining, 1u);
    // Still 1 after the failing "api"/"user" calls, so those calls counted nothing.
    EXPECT_EQ(decide(*limiter, "api", "user", good).remaining, 1u);
    // kLongest passes validation for the window algorithm too. Remaining 1 out of 2 shows this
    // check is the first one counted in its window.
    EXPECT_EQ(decide(*limiter, "api", "user", window_limit(2, kLongest)).remaining, 1u);
}

// With max 3 per 60 s, a token takes 20 s to come back. reset_after (time until full) grows 20,
// 40, 60 as tokens are spent, and the denial's retry_after is the 20 s until one token returns.
TEST_P(RateLimitConformance, TokenBucketSpendsAFreshPairThenDenies) {
    auto limiter = make_default();
    const Limit limit = token_limit(3, Duration::seconds(60));
    // Each pair is the expected remaining count and the expected reset_after in seconds for one
    // allowed check.
    const std::vector<std::pair<std::uint32_t, std::uint64_t>> allowed = {{2, 20}, {1, 40}, {0, 60}};
    for (const auto& [remaining, reset] : allowed) {
        Decision d = decide(*limiter, "login", "alice", limit);
        EXPECT_TRUE(d.allowed);
        EXPECT_EQ(d.limit, 3u);
        EXPECT_EQ(d.remaining, remaining);
        EXPECT_TRUE(about(d.reset_after, Duration::seconds(reset), real_clock()));
        EXPECT_EQ(d.retry_after, std::nullopt);
    }
    Decision denied = decide(*limiter, "login", "alice", limit);
    EXPECT_FALSE(denied.allowed);
    EXPECT_EQ(denied.limit, 3u);
    EXPECT_EQ(denied.remaining, 0u);
    EXPECT_TRUE(about(denied.reset_after, Duration::seconds(60), real_clock()));
    ASSERT_TRUE(denied.retry_after.has_value());
    EXPECT_TRUE(about(*denied.retry_after, Duration::seconds(20), real_clock()));
}

TEST_P(RateLimitConformance, TokenBucketRefillsMaxPerPeriod) {
    auto limiter = make_default();
    // max 10 per 10 s gives one token per second.
    const Limit limit = token_limit(10, Duration::seconds(10));
    // On a real clock the bucket refills as the checks go: the denials hold
    // while under one and under two seconds have passed since the first.
    Window one_second(std::chrono::milliseconds(1000)), two_seconds(std::chrono::milliseconds(2000));
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(decide(*limiter, "api", "k", limit).allowed) << i;
    Decision denied = decide(*limiter, "api", "k", limit);
    // The denial is only asserted while under a second has passed; after that a refilled token
    // could legitimately let it through.
    if (one_second.open()) {
        EXPECT_FALSE(denied.allowed);
        ASSERT_TRUE(denied.retry_after.has_value());
        EXPECT_LE(*denied.retry_after, Duration::seconds(1));
    }
    // On the real clock, 50 ms past the second make sure a whole token has flowed in; a simulated
    // clock moves exactly one second.
    advance(real_clock() ? Duration::millis(1050) : Duration::seconds(1));
    EXPECT_TRUE(decide(*limiter, "api", "k", limit).allowed);  // one token a second
    Decision again = decide(*limiter, "api", "k", limit);
    // The token just spent leaves the bucket empty, but this only holds while under two seconds
    // have passed since the first checks.
    if (two_seconds.open()) {
        EXPECT_FALSE(again.allowed);
    }
}

TEST_P(RateLimitConformance, SlidingWindowAllowsMaxPerWindow) {
    auto limiter = make_default();
    // Windows this long cannot end during the test, on any clock.
    const Limit limit = window_limit(10, kLongest);
    for (std::uint32_t i = 0; i < 10; ++i) {
        Decision d = decide(*limiter, "upload", "bob", limit);
        EXPECT_TRUE(d.allowed);
        EXPECT_EQ(d.limit, 10u);
        // Remaining counts down 9, 8, … 0 as the ten allowed checks are spent.
        EXPECT_EQ(d.remaining, 9 - i);
        EXPECT_EQ(d.retry_after, std::nullopt);
        // reset_after never reaches beyond the window period.
        EXPECT_LE(d.reset_after, kLongest);
    }
    Decision denied = decide(*limiter, "upload", "bob", limit);
    EXPECT_FALSE(denied.allowed);
    EXPECT_EQ(denied.remaining, 0u);
    // A window denial asks the caller to wait for the rest of the window, which is also the reset
    // time.
    EXPECT_EQ(denied.retry_after, denied.reset_after);  // the rest of the window
    EXPECT_GT(denied.reset_after, Duration::zero());
}

TEST_P(RateLimitConformance, EachBucketKeyAndNamespaceCountsApart) {
    // A random namespace per run, so that counts stored by other runs against shared storage do
    // not meet this one.
    const std::string ns = "rlc" + random_namespace(9);
    auto limiter = make(ns);
    // A namespace that has ns as its prefix must still count apart from ns.
    auto other_ns = make(ns + "x");
    for (RateLimitAlgo algo : {RateLimitAlgo::TokenBucket, RateLimitAlgo::SlidingWindow}) {
        // max 1 with the longest period: the first check passes and the second is denied until the
        // test ends.
        const Limit one{1, kLongest, algo};
        // Each algorithm gets its own bucket name, so the two loop passes do not share a pair.
        const std::string b = std::string(rate_limit_algo_name(algo));
        EXPECT_TRUE(decide(*limiter, b, "k", one).allowed);
        EXPECT_FALSE(decide(*limiter, b, "k", one).allowed);
        EXPECT_TRUE(decide(*limiter, b + "2", "k", one).allowed);  // same key, other bucket
        EXPECT_TRUE(decide(*limiter, b, "k2", one).allowed);       // same bucket, other key
        EXPECT_TRUE(decide(*other_ns, b, "k", one).allowed);       // other namespace
        // A bucket holding ':' does not meet a namespace: "ns:a" + "b:c" is not "ns:a:b" + "c".
        EXPECT_TRUE(decide(*limiter, b + ":x", "k", one).allowed);
        // Together with the line above, two pairs that would join into the same text with ':'
        // separators must count apart.
        EXPECT_TRUE(decide(*limiter, b, "x:k", one).allowed);
    }
}

TEST_P(RateLimitConformance, TokenRefillRunsFromTheLastCheckOfEitherAlgorithm) {
    auto limiter = make_default();
    // Both tokens are spent at once; refill then runs at one token per second.
    const Limit tokens = token_limit(2, Duration::seconds(2));  // one token a second
    EXPECT_TRUE(decide(*limiter, "mixed", "k", tokens).allowed);
    EXPECT_TRUE(decide(*limiter, "mixed", "k", tokens).allowed);
    advance(Duration::millis(700));
    Window no_token(std::chrono::milliseconds(1000));  // on a real clock, until a token flows in
    // A window check on the same pair also moves the time that token refill counts from.
    EXPECT_TRUE(decide(*limiter, "mixed", "k", window_limit(5, Duration::seconds(60))).allowed);
    advance(Duration::millis(700));
    // 1.4 s since the last token check but 0.7 s since the pair was last checked: no whole token yet.
    Decision d = decide(*limiter, "mixed", "k", tokens);
    // On a real clock, once a second has passed since the window check a token may have flowed in,
    // so the denial can no longer be asserted.
    if (!no_token.open()) return;
    EXPECT_FALSE(d.allowed);
    ASSERT_TRUE(d.retry_after.has_value());
    EXPECT_GT(*d.retry_after, Duration::zero());
}

// Checks from several threads through several clients of the same buckets.
struct Hammer {
    // issued and done are read just before and just after the call, so the decision was made
    // somewhere between them.
    struct Outcome {
        bool allowed;
        std::uint32_t remaining;
        SteadyClock::time_point issued, done;
    };
    // Guards both vectors, since every thread appends to them.
    std::mutex mutex;
    std::vector<Outcome> outcomes;
    std::vector<std::string> errors;
};

// Starts `threads` threads that all check the same pair (`bucket`, "hot"). Thread t uses client t
// mod clients.size(), and each thread keeps its own counter i, looping while go_on(i). Every
// thread is joined before returning, so `into` is complete when the caller reads it.
void hammer(const RateLimitConformance& suite, const std::vector<std::shared_ptr<RateLimiter>>& clients,
            const std::string& bucket, const Limit& limit, int threads, std::function<bool(int)> go_on,
            Hammer& into) {
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            RateLimiter& client = *clients[static_cast<std::size_t>(t) % clients.size()];
            for (int i = 0; go_on(i); ++i) {
                auto issued = SteadyClock::now();
                auto r = suite.check(client, bucket, "hot", limit);
                auto done = SteadyClock::now();
                // Taken after the call has finished, so the timestamps do not include waiting for
                // the lock.
                std::lock_guard lock(into.mutex);
                if (!r) into.errors.push_back(r.error().display());
                else into.outcomes.push_back({r->allowed, r->remaining, issued, done});
            }
        });
    }
    for (auto& th : pool) th.join();
}

TEST_P(RateLimitConformance, ConcurrentClientsNeverShareOutMoreThanTheLimit) {
    const std::string ns = "rlc" + random_namespace(9);
    // One client plus three peers on the same namespace: four clients share the same stored state.
    auto first = make(ns);
    std::vector<std::shared_ptr<RateLimiter>> clients = {first};
    for (int i = 0; i < 3; ++i) clients.push_back(peer(first, ns));

    for (RateLimitAlgo algo : {RateLimitAlgo::TokenBucket, RateLimitAlgo::SlidingWindow}) {
        SCOPED_TRACE(std::string(rate_limit_algo_name(algo)));
        // A period no test outlasts: refill and window roll-over are nil, so exactly max get through.
        const Limit limit{50, kLongest, algo};
        Hammer got;
        // 8 threads × 25 checks = 200 checks against a limit of 50.
        hammer(*this, clients, std::string(rate_limit_algo_name(algo)), limit, 8, [](int i) { return i < 25; },
               got);
        ASSERT_TRUE(got.errors.empty()) << got.errors.front();
        ASSERT_EQ(got.outcomes.size(), 200u);
        // Serialised spending: every remaining count from 49 down to 0 handed out exactly once.
        std::vector<std::uint32_t> remaining;
        for (const auto& o : got.outcomes)
            if (o.allowed) remaining.push_back(o.remaining);
        // Sorted, the allowed remaining counts must be exactly 0 … 49. Exactly 50 checks got
        // through and no two clients were handed the same count.
        std::sort(remaining.begin(), remaining.end());
        std::vector<std::uint32_t> expected(50);
        for (std::uint32_t i = 0; i < 50; ++i) expected[i] = i;
        EXPECT_EQ(remaining, expected);
    }
}

// The allowed checks whose whole call lies inside [from, to] were decided
// inside it; no more of them than `bound(to - from)` may exist.
std::optional<std::string> worst_interval(const std::vector<Hammer::Outcome>& outcomes,
                                          const std::function<double(double)>& bound) {
    // For each pair of allowed outcomes (a, b) this counts the allowed calls lying wholly within
    // [a.issued, b.done] and compares that count with bound(span). The scan is cubic in the number
    // of allowed outcomes and stops at the first interval that breaks the bound.
    std::vector<Hammer::Outcome> allowed;
    for (const auto& o : outcomes)
        if (o.allowed) allowed.push_back(o);
    for (const auto& a : allowed) {
        for (const auto& b : allowed) {
            // Pairs where b finishes before a starts give no interval.
            if (b.done < a.issued) continue;
            std::size_t inside = 0;
            for (const auto& o : allowed) inside += (o.issued >= a.issued && o.done <= b.done);
            const double span = std::chrono::duration<double>(b.done - a.issued).count();
            if (static_cast<double>(inside) > bound(span))
                return std::to_string(inside) + " allowed within " + std::to_string(span) + " s; at most " +
                       std::to_string(bound(span));
        }
    }
    return std::nullopt;
}

TEST_P(RateLimitConformance, AllowedChecksStayWithinTheLimitAgainstTheClock) {
    // Timing bounds mean nothing on a simulated clock.
    if (!real_clock()) GTEST_SKIP() << "needs a limiter on the real clock";
    const std::string ns = "rlc" + random_namespace(9);
    auto first = make(ns);
    std::vector<std::shared_ptr<RateLimiter>> clients = {first};
    for (int i = 0; i < 3; ++i) clients.push_back(peer(first, ns));

    // 20 per 2 s gives ten tokens a second, over a three-second run.
    const double max = 20, period = 2.0, run_secs = 3.0;
    for (RateLimitAlgo algo : {RateLimitAlgo::TokenBucket, RateLimitAlgo::SlidingWindow}) {
        SCOPED_TRACE(std::string(rate_limit_algo_name(algo)));
        const Limit limit{20, Duration::seconds(2), algo};
        // Each thread stops at the first check begun after this deadline.
        const auto until = SteadyClock::now() + std::chrono::duration<double>(run_secs);
        Hammer got;
        hammer(*this, clients, "clock-" + std::string(rate_limit_algo_name(algo)), limit, 8,
               [until](int) { return SteadyClock::now() < until; }, got);
        ASSERT_TRUE(got.errors.empty()) << got.errors.front();
        const auto total = std::count_if(got.outcomes.begin(), got.outcomes.end(), [](auto& o) { return o.allowed; });
        // Some checks must have been denied; otherwise the bounds below were never tested.
        ASSERT_GT(got.outcomes.size(), static_cast<std::size_t>(total)) << "the clients never hit the limit";
        std::function<double(double)> bound;
        if (algo == RateLimitAlgo::TokenBucket) {
            // A full bucket plus what flows in meanwhile.
            bound = [=](double span) { return max + max / period * span; };
            // At least 20 + 10 × 3 × 0.5 = 35 allowed in three seconds; fewer suggests refill is
            // not running.
            EXPECT_GE(total, static_cast<long>(max + max / period * run_secs * 0.5)) << "refill looks stalled";
        } else {
            // Each window grants at most max; the previous window's weight may
            // let a burst at its end meet a burst at the next one's start.
            bound = [=](double span) { return max * (std::ceil(span / period) + 1); };
            EXPECT_GE(total, static_cast<long>(max));
        }
        auto worst = worst_interval(got.outcomes, bound);
        EXPECT_FALSE(worst.has_value()) << *worst;
    }
}

}  // namespace
}  // namespace kelto::test
