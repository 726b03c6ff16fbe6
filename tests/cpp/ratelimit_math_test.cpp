/*
 * Unit tests for the pure rate-limit functions: argument validation, algorithm names,
 * duration_from_secs, token_bucket_step, sliding_window_step with sliding_window_index, and the
 * fail-open helpers. Each step takes an optional stored state, a Limit and a time input, and
 * returns a Decision plus the state to store. The tests feed each returned state into the next
 * call and compare exact Duration values against hand-computed expectations. Hostile inputs (NaN,
 * infinities, negative numbers and counts at the top of their type) are pushed through both steps
 * to check that outputs stay in range.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "ratelimit/fail_open.hpp"
#include "ratelimit/limits.hpp"
#include "ratelimit/sliding_window.hpp"
#include "ratelimit/token_bucket.hpp"

namespace kelto {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Goes through duration_from_secs, the same rounding the steps use, so expected durations can be
// compared exactly.
Duration secs(double s) { return duration_from_secs(s, Duration::max()); }
Duration ms(std::uint64_t v) { return Duration::millis(v); }

Limit token_limit(std::uint32_t max, Duration per) { return Limit{max, per, RateLimitAlgo::TokenBucket}; }
Limit window_limit(std::uint32_t max, Duration per) { return Limit{max, per, RateLimitAlgo::SlidingWindow}; }

// ---- argument checks ---------------------------------------------------------

TEST(RateLimitChecksTest, ArgumentChecksRunInOrderWithExactTexts) {
    struct Row {
        std::string bucket;
        std::string key;
        Limit limit;
        std::optional<Error> expected;
    };
    const Limit good = token_limit(5, Duration::seconds(60));
    const Limit zero_both{0, Duration::zero(), RateLimitAlgo::TokenBucket};
    // The rows fix the order of checks: bucket empty, bucket length, key empty, key length, max,
    // per > 0, per ≥ 1 s, per at most the maximum. The zero_both rows with a bad key still report
    // the key, so key checks run before limit checks.
    const std::vector<Row> rows = {
        {"api", "user", good, std::nullopt},
        {"", "", zero_both, Error::invalid("ratelimit bucket must not be empty")},
        {std::string(128, 'b'), std::string(512, 'k'), good, std::nullopt},
        {std::string(129, 'b'), "", good, Error::limit("bucket is 129 bytes; max is 128")},
        {"api", "", zero_both, Error::invalid("ratelimit key must not be empty")},
        {"api", std::string(513, 'k'), zero_both, Error::limit("key is 513 bytes; max is 512")},
        // Byte lengths, not characters: 65 two-byte letters are 130 bytes.
        {[] { std::string s; for (int i = 0; i < 65; ++i) s += "\xc3\xa9"; return s; }(), "k", good,
         Error::limit("bucket is 130 bytes; max is 128")},
        {"api", "k", zero_both, Error::invalid("Limit.max must be > 0")},
        {"api", "k", token_limit(1, Duration::zero()), Error::invalid("Limit.per must be > 0")},
        {"api", "k", token_limit(1, ms(500)),
         Error::invalid("Limit.per must be at least 1 second (the limiter has seconds precision)")},
        {"api", "k", token_limit(1, Duration::nanos(999'999'999)),
         Error::invalid("Limit.per must be at least 1 second (the limiter has seconds precision)")},
        {"api", "k", token_limit(1, Duration::seconds(1)), std::nullopt},
        {"api", "k", token_limit(1, ms(1500)), std::nullopt},
        {"api", "k", window_limit(UINT32_MAX, Duration::seconds(3'153'600'000)), std::nullopt},
        {"api", "k", token_limit(1, Duration::seconds(3'153'600'001)), Error::limit("Limit.per exceeds the maximum")},
        {"api", "k", token_limit(1, Duration::max()), Error::limit("Limit.per exceeds the maximum")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.bucket.substr(0, 8) + "/" + row.key.substr(0, 8));
        const Status got = validate_check_arguments(row.bucket, row.key, row.limit);
        // A row with no expected error must validate.
        if (!row.expected) {
            EXPECT_TRUE(got.has_value()) << got.error().message();
            continue;
        }
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), *row.expected);
        EXPECT_EQ(got.error().kind(), row.expected->kind());
    }
}

TEST(RateLimitChecksTest, AlgoTextForms) {
    EXPECT_EQ(rate_limit_algo_name(RateLimitAlgo::TokenBucket), "token_bucket");
    EXPECT_EQ(rate_limit_algo_name(RateLimitAlgo::SlidingWindow), "sliding_window");
    EXPECT_EQ(rate_limit_algo_from_name("token_bucket"), RateLimitAlgo::TokenBucket);
    EXPECT_EQ(rate_limit_algo_from_name("sliding_window"), RateLimitAlgo::SlidingWindow);
    // Parsing is exact: a different case, surrounding whitespace or a hyphen is rejected.
    for (const char* bad : {"", "Token_bucket", " token_bucket", "sliding-window", "token_bucket\n"})
        EXPECT_EQ(rate_limit_algo_from_name(bad), std::nullopt) << bad;
    // A default-constructed Limit uses the token bucket.
    EXPECT_EQ(Limit{}.algo, RateLimitAlgo::TokenBucket);
}

TEST(RateLimitChecksTest, SecondsToDurationRoundsAndClamps) {
    struct Row {
        double in;
        Duration cap;
        Duration expected;
    };
    const Duration minute = Duration::seconds(60);
    // Negative, NaN and −∞ give zero. Values round to the nearest nanosecond (0.4 ns → 0, 0.6 ns →
    // 1 ns), and anything above the cap, +∞ included, clamps to the cap.
    const std::vector<Row> rows = {
        {-1.0, minute, Duration::zero()},
        {kNaN, minute, Duration::zero()},
        {-kInf, minute, Duration::zero()},
        {0.0, minute, Duration::zero()},
        {1.5, minute, ms(1500)},
        {20.000000000000004, minute, Duration::seconds(20)},  // float noise rounds away
        {0.4e-9, minute, Duration::zero()},
        {0.6e-9, minute, Duration::nanos(1)},
        {59.9999999996, minute, minute},  // rounds up into the next second
        {60.0, minute, minute},
        {61.0, minute, minute},
        {1e300, minute, minute},
        {kInf, minute, minute},
        {1e300, Duration::max(), Duration::max()},
        {18446744073709551615.0, Duration::max(), Duration::max()},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.in);
        EXPECT_EQ(duration_from_secs(row.in, row.cap), row.expected);
    }
}

// ---- token bucket --------------------------------------------------------------

struct TokenStep {
    // Seconds elapsed since the previous step, not an absolute time.
    double elapsed;
    bool allowed;
    std::uint32_t remaining;
    Duration reset_after;
    std::optional<Duration> retry_after;
};

struct TokenSequence {
    const char* name;
    Limit limit;
    // The token count stored before the first step; nullopt means no stored state.
    std::optional<double> start;
    std::vector<TokenStep> steps;
};

TEST(TokenBucketTest, SequencesFromAFreshOrStoredState) {
    // Worked example from the refill-edge row: max 10 per 10 s refills 1 token/s. After 0.75 s the
    // bucket holds 0.75 tokens, so the check is denied with retry 0.25 s and reset (10 − 0.75) × 1
    // = 9.25 s. Another 0.25 s makes exactly 1 token, which is allowed. In the capacity row, 4 per
    // 8 s refills 0.5 token/s: even 1e12 s fills only to 4, so spending one leaves 3 with a 2 s
    // reset.
    const std::vector<TokenSequence> sequences = {
        {"max 3 per 60: three allowed, the fourth denied", token_limit(3, Duration::seconds(60)), std::nullopt,
         {
             {0, true, 2, secs(20), std::nullopt},
             {0, true, 1, secs(40), std::nullopt},
             {0, true, 0, secs(60), std::nullopt},
             {0, false, 0, secs(60), secs(20)},
         }},
        {"max 10 per 10 refills a token a second", token_limit(10, Duration::seconds(10)), 0.0,
         {
             {0, false, 0, secs(10), secs(1)},
             {1, true, 0, secs(10), std::nullopt},
         }},
        {"refill edge: just short, then exactly one token", token_limit(10, Duration::seconds(10)), 0.0,
         {
             {0.75, false, 0, secs(9.25), secs(0.25)},
             {0.25, true, 0, secs(10), std::nullopt},  // 0.75 + 0.25 = 1 exactly
         }},
        {"refill never exceeds the capacity", token_limit(4, Duration::seconds(8)), 0.0,
         {
             {1e12, true, 3, secs(2), std::nullopt},
             {kInf, true, 3, secs(2), std::nullopt},
         }},
        {"negative and NaN elapsed refill nothing", token_limit(2, Duration::seconds(2)), 0.5,
         {
             {-5, false, 0, secs(1.5), secs(0.5)},
             {kNaN, false, 0, secs(1.5), secs(0.5)},
             {-kInf, false, 0, secs(1.5), secs(0.5)},
         }},
        {"a stored count above a lowered max is capped", token_limit(2, Duration::seconds(10)), 50.0,
         {{0, true, 1, secs(5), std::nullopt}}},
        {"a stored NaN restarts full instead of denying forever", token_limit(2, Duration::seconds(10)), kNaN,
         {{0, true, 1, secs(5), std::nullopt}}},
        {"a stored negative count refills from zero", token_limit(2, Duration::seconds(10)), -1e300,
         {{5, true, 0, secs(10), std::nullopt}}},
        {"fractional period 1.5 s", token_limit(3, ms(1500)), std::nullopt,
         {
             {0, true, 2, secs(0.5), std::nullopt},
             {0, true, 1, secs(1.0), std::nullopt},
             {0, true, 0, secs(1.5), std::nullopt},
             {0, false, 0, secs(1.5), secs(0.5)},
         }},
        {"longest period, max 1", token_limit(1, Duration::seconds(3'153'600'000)), std::nullopt,
         {
             {0, true, 0, Duration::seconds(3'153'600'000), std::nullopt},
             {1e6, false, 0, secs(3'152'600'000), secs(3'152'600'000)},
         }},
        {"largest max in one second", token_limit(UINT32_MAX, Duration::seconds(1)), std::nullopt,
         {{0, true, UINT32_MAX - 1, Duration::zero(), std::nullopt}}},  // 1/4294967295 s rounds to 0 ns
    };
    for (const auto& seq : sequences) {
        SCOPED_TRACE(seq.name);
        // Carries the stored count from step to step, as a limiter would.
        std::optional<double> tokens = seq.start;
        for (std::size_t i = 0; i < seq.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            const auto& want = seq.steps[i];
            const auto out = token_bucket_step(tokens, seq.limit, want.elapsed);
            EXPECT_EQ(out.decision.allowed, want.allowed);
            EXPECT_EQ(out.decision.limit, seq.limit.max);
            EXPECT_EQ(out.decision.remaining, want.remaining);
            EXPECT_EQ(out.decision.reset_after, want.reset_after);
            EXPECT_EQ(out.decision.retry_after, want.retry_after);
            tokens = out.tokens;
        }
    }
}

TEST(TokenBucketTest, DenialStoresTheRefillAndConsumesNothing) {
    const Limit limit = token_limit(10, Duration::seconds(10));
    // From 0.25 tokens, 0.5 s at 1 token/s gives 0.75, short of one. The refill is stored and
    // nothing is taken.
    const auto denied = token_bucket_step(0.25, limit, 0.5);
    EXPECT_FALSE(denied.decision.allowed);
    EXPECT_DOUBLE_EQ(denied.tokens, 0.75);
    // 2.0 + 0.5 refilled − 1 spent = 1.5 stored.
    const auto allowed = token_bucket_step(2.0, limit, 0.5);
    EXPECT_TRUE(allowed.decision.allowed);
    EXPECT_DOUBLE_EQ(allowed.tokens, 1.5);
}

// ---- sliding window -----------------------------------------------------------

struct WindowStep {
    // Absolute seconds; a window starts at each multiple of the period.
    double now;
    bool allowed;
    std::uint32_t remaining;
    Duration reset_after;
};

TEST(SlidingWindowTest, BurstThenTheNextWindowWeighsThePreviousCount) {
    const Limit limit = window_limit(10, Duration::seconds(60));
    std::optional<SlidingWindowState> state;
    std::vector<WindowStep> steps;
    // Ten checks at t = 5 fill window [0, 60); reset_after is 60 − 5 = 55 s.
    for (std::uint32_t i = 0; i < 10; ++i) steps.push_back({5, true, 9 - i, secs(55)});
    steps.push_back({5, false, 0, secs(55)});        // eleventh: denied until the window ends
    steps.push_back({60.25, true, 0, secs(59.75)});  // previous 10 weighted 239/240: 9.96 < 10
    steps.push_back({60.5, false, 0, secs(59.5)});   // 10 × 59.5/60 + 1 = 10.92
    steps.push_back({66, false, 0, secs(54)});       // exactly a tenth in: 10 × 0.9 + 1 = 10, not below
    steps.push_back({66.5, true, 0, secs(53.5)});    // past a tenth: 9.92
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i) + " at " + std::to_string(steps[i].now));
        const auto& want = steps[i];
        // Denied checks also return a state, which is stored and carried forward.
        const auto out = sliding_window_step(state, limit, want.now);
        EXPECT_EQ(out.decision.allowed, want.allowed);
        EXPECT_EQ(out.decision.limit, 10u);
        EXPECT_EQ(out.decision.remaining, want.remaining);
        EXPECT_EQ(out.decision.reset_after, want.reset_after);
        EXPECT_EQ(out.decision.retry_after, want.allowed ? std::nullopt : std::optional(want.reset_after));
        state = out.state;
    }
    // The state fields are window start, current count, previous count. Only the two allowed
    // checks in window [60, 120) are counted; the previous window's 10 are kept for weighting.
    EXPECT_EQ(state, (SlidingWindowState{60, 2, 10}));
}

TEST(SlidingWindowTest, StoredStateByAge) {
    struct Row {
        const char* name;
        std::optional<SlidingWindowState> stored;
        double now;
        Limit limit;
        bool allowed;
        std::uint32_t remaining;
        SlidingWindowState after;
    };
    const Limit ten = window_limit(10, Duration::seconds(60));
    const Limit three = window_limit(3, Duration::seconds(60));
    // Worked example from the same-window row: at 150 in window [120, 180) the previous count 6 is
    // weighted by the 30/60 of its span still inside the sliding window, giving 3. With 4 current
    // checks, 3 + 4 + 1 = 8 ≤ 10, so the check is allowed and 2 remain. Older or later stored
    // windows, or a non-finite start, contribute nothing.
    const std::vector<Row> rows = {
        {"none", std::nullopt, 130, ten, true, 9, {120, 1, 0}},
        {"same window keeps both counts", SlidingWindowState{120, 4, 6}, 150, ten, true, 2, {120, 5, 6}},
        {"one window old rolls cur into prev", SlidingWindowState{60, 4, 9}, 150, ten, true, 7, {120, 1, 4}},
        {"two windows old counts nothing", SlidingWindowState{0, 10, 10}, 125, ten, true, 9, {120, 1, 0}},
        {"ages old counts nothing", SlidingWindowState{0, 10, 10}, 1e9, ten, true, 9, {999999960, 1, 0}},
        {"a later window (clock went back) counts nothing", SlidingWindowState{600, 10, 10}, 130, ten, true, 9,
         {120, 1, 0}},
        {"a non-finite start counts nothing", SlidingWindowState{kNaN, 10, 10}, 130, ten, true, 9, {120, 1, 0}},
        {"a denial still records the rolled window", SlidingWindowState{0, 5, 1}, 60.5, three, false, 0, {60, 0, 5}},
        {"negative now counts as zero", std::nullopt, -30, ten, true, 9, {0, 1, 0}},
        {"NaN now counts as zero", std::nullopt, kNaN, ten, true, 9, {0, 1, 0}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto out = sliding_window_step(row.stored, row.limit, row.now);
        EXPECT_EQ(out.decision.allowed, row.allowed);
        EXPECT_EQ(out.decision.remaining, row.remaining);
        EXPECT_EQ(out.state, row.after);
    }
}

TEST(SlidingWindowTest, HugeCountsAndPeriodsStayInRange) {
    const Limit longest = window_limit(UINT32_MAX, Duration::seconds(3'153'600'000));
    // 1.765e9 is below the period, so this is window 0 and the reset is the period minus that
    // time.
    const auto first = sliding_window_step(std::nullopt, longest, 1.765e9);
    EXPECT_TRUE(first.decision.allowed);
    EXPECT_EQ(first.decision.remaining, UINT32_MAX - 1);
    EXPECT_EQ(first.decision.reset_after, Duration::seconds(3'153'600'000 - 1'765'000'000));

    // A count at the top of its type neither wraps nor lets anything through.
    const SlidingWindowState full{0, UINT64_MAX, UINT64_MAX};
    // The count stays at UINT64_MAX after the denial rather than wrapping.
    const auto denied = sliding_window_step(full, window_limit(UINT32_MAX, Duration::seconds(60)), 1);
    EXPECT_FALSE(denied.decision.allowed);
    EXPECT_EQ(denied.state.cur, UINT64_MAX);

    // Even at very large or infinite times reset_after stays within the period.
    const auto far = sliding_window_step(std::nullopt, window_limit(1, Duration::seconds(1)), 1e300);
    EXPECT_TRUE(far.decision.allowed);
    EXPECT_LE(far.decision.reset_after, Duration::seconds(1));
    const auto inf = sliding_window_step(std::nullopt, window_limit(1, Duration::seconds(1)), kInf);
    EXPECT_LE(inf.decision.reset_after, Duration::seconds(1));
}

// The window index must come back exactly from the stored start, for any period.
TEST(SlidingWindowTest, StoredStartMapsBackToItsOwnIndex) {
    for (double period : {1.0, 1.1, 1.5, 2.3, 7.7, 1.000000001, 59.99, 3153599999.7}) {
        for (std::int64_t k = 0; k < 20000; ++k) {
            const double start = static_cast<double>(k) * period;
            // The window start k × period must map back to k, and the double just below it to k −
            // 1, for every period listed.
            ASSERT_EQ(sliding_window_index(start, period), k) << "period " << period;
            if (k > 0) {
                ASSERT_EQ(sliding_window_index(std::nextafter(start, 0.0), period), k - 1) << period;
            }
        }
        // A present-day Unix time must land in the window that contains it.
        const double epoch_now = 1.765e9;
        const auto k = sliding_window_index(epoch_now, period);
        EXPECT_LE(static_cast<double>(k) * period, epoch_now);
        EXPECT_GT(static_cast<double>(k + 1) * period, epoch_now);
    }
    // NaN maps to window 0; the infinities map to windows on the matching side of zero.
    EXPECT_EQ(sliding_window_index(kNaN, 1.1), 0);
    EXPECT_GT(sliding_window_index(kInf, 1.1), 0);
    EXPECT_LT(sliding_window_index(-kInf, 1.1), 0);
}

// With a fractional period, floor(start / period) can fall one window short
// (15 × 1.1 = 16.500000000000004, / 1.1 → 14.999...), which used to read the
// pair's own window as the previous one and grant every check.
TEST(SlidingWindowTest, FractionalPeriodGrantsAtMostMaxPerWindow) {
    const Limit limit = window_limit(3, ms(1100));
    for (std::int64_t k : {15, 30, 60, 120, 125}) {
        SCOPED_TRACE("window " + std::to_string(k));
        std::optional<SlidingWindowState> state;
        int allowed = 0;
        // Half a second into window k of 1.1 s, with no previous window stored: 100 checks at the
        // same instant may grant only max = 3.
        const double now = static_cast<double>(k) * 1.1 + 0.5;
        for (int i = 0; i < 100; ++i) {
            auto out = sliding_window_step(state, limit, now);
            allowed += out.decision.allowed ? 1 : 0;
            state = out.state;
        }
        EXPECT_EQ(allowed, 3);
    }
}

TEST(SlidingWindowTest, SimulationNeverExceedsMaxInAnyWindow) {
    struct Sim {
        Duration per;
        std::uint32_t max;
        double origin;  // memory limiters count from their creation; PostgreSQL from the Unix epoch
    };
    const std::vector<Sim> sims = {
        {ms(1100), 3, 0},
        {ms(2300), 5, 0},
        {ms(1500), 2, 0},
        {Duration::from_parts(7, 700'000'000), 4, 0},
        {ms(1100), 3, 1.765e9},
        {Duration::seconds(1), 1, 0},
    };
    for (const auto& sim : sims) {
        const Limit limit = window_limit(sim.max, sim.per);
        const double period = sim.per.as_secs_f64();
        SCOPED_TRACE("period " + std::to_string(period) + " origin " + std::to_string(sim.origin));
        std::optional<SlidingWindowState> state;
        std::map<std::int64_t, std::uint32_t> per_window;
        int checks = 0;
        // Steps of 0.013 s over 300 s give about 23,000 checks, which the assert below requires to
        // exceed 20,000.
        for (double t = 0; t < 300; t += 0.013) {
            const double now = sim.origin + t;
            const auto out = sliding_window_step(state, limit, now);
            state = out.state;
            ++checks;
            EXPECT_LE(out.state.window_start, now);
            EXPECT_LE(out.decision.reset_after, sim.per);
            // Allowed checks are tallied by absolute window index, so windows are counted from the
            // sim's origin.
            if (out.decision.allowed) ++per_window[sliding_window_index(now, period)];
        }
        ASSERT_GT(checks, 20000);
        std::uint32_t most = 0;
        for (const auto& [window, count] : per_window) most = std::max(most, count);
        EXPECT_LE(most, sim.max);
        // The limiter still grants steadily: no window after the first is starved completely for long.
        EXPECT_GT(per_window.size(), static_cast<std::size_t>(300 / period) - 2);
    }
}

// ---- both steps: ranges hold for any input ------------------------------------------

TEST(RateLimitStepsTest, OutputsStayInRangeForArbitraryInputs) {
    // A fixed seed keeps the inputs the same on every run.
    std::mt19937_64 rng(20261212);
    const std::vector<double> odd = {0, -1, 1e-12, 0.5, 1, 59.999, 1e9, 1e18, 1e300, kInf, -kInf, kNaN};
    auto pick_double = [&] {
        // About a third of the picks come from the edge values, the rest from [0, 1e5).
        if (rng() % 3 == 0) return odd[rng() % odd.size()];
        return std::uniform_real_distribution<double>(0, 1e5)(rng);
    };
    for (int i = 0; i < 20000; ++i) {
        const std::uint32_t max = (rng() % 4 == 0) ? UINT32_MAX : static_cast<std::uint32_t>(1 + rng() % 1000);
        const Duration per = (rng() % 5 == 0) ? Duration::seconds(3'153'600'000)
                                              : Duration::from_parts(1 + rng() % 100'000, rng() % 1'000'000'000);
        const Limit limit{max, per, RateLimitAlgo::TokenBucket};
        // Only limits that pass validation are fed to the steps; per ranges from 1 s to just over
        // 100,000 s, or the longest allowed.
        ASSERT_TRUE(validate_limit(limit).has_value());

        std::optional<double> tokens;
        if (rng() % 2) tokens = pick_double();
        const auto tb = token_bucket_step(tokens, limit, pick_double());
        EXPECT_LE(tb.decision.reset_after, per);
        EXPECT_LE(tb.decision.retry_after.value_or(Duration::zero()), per);
        EXPECT_LE(tb.decision.remaining, max);
        EXPECT_EQ(tb.decision.retry_after.has_value(), !tb.decision.allowed);
        EXPECT_GE(tb.tokens, 0.0);
        EXPECT_LE(tb.tokens, static_cast<double>(max));

        std::optional<SlidingWindowState> window;
        if (rng() % 2) window = SlidingWindowState{pick_double(), rng() % 2000, rng() % 2000};
        // sliding_window_step is given the same Limit although its algo field says token bucket;
        // the step uses the limit's max and period.
        const auto sw = sliding_window_step(window, limit, pick_double());
        EXPECT_LE(sw.decision.reset_after, per);
        EXPECT_LE(sw.decision.retry_after.value_or(Duration::zero()), per);
        EXPECT_LE(sw.decision.remaining, max);
        EXPECT_EQ(sw.decision.retry_after.has_value(), !sw.decision.allowed);
        // Even from NaN or infinite inputs, the stored window start must be finite.
        EXPECT_TRUE(std::isfinite(sw.state.window_start));
    }
}

// ---- fail-open policy -----------------------------------------------------------

TEST(FailOpenTest, ResolvesTheOverride) {
    // An explicit Allow or Deny wins over the instance default; InstanceDefault takes it.
    EXPECT_TRUE(resolve_fail_open(FailOpen::Allow, false));
    EXPECT_FALSE(resolve_fail_open(FailOpen::Deny, true));
    EXPECT_TRUE(resolve_fail_open(FailOpen::InstanceDefault, true));
    EXPECT_FALSE(resolve_fail_open(FailOpen::InstanceDefault, false));
}

TEST(FailOpenTest, OnlyStorageFailuresAreFailedOpen) {
    const Limit limit = window_limit(7, ms(90'500));
    // The fail-open answer: allowed, all 7 remaining, reset after the whole period, and no retry.
    const Decision open{true, 7, 7, ms(90'500), std::nullopt};
    const Decision real{false, 7, 0, Duration::seconds(3), Duration::seconds(3)};
    struct Row {
        const char* name;
        Result<Decision> outcome;
        bool fail_open;
        Result<Decision> expected;
    };
    const Error down = Error::unavailable("database temporarily unavailable");
    const Error broken = Error::backend("database error");
    // Only unavailable and backend errors become the fail-open decision, and only when fail_open
    // is true. Success, argument and limit errors, and other kinds pass through unchanged.
    const std::vector<Row> rows = {
        {"success passes", real, true, real},
        {"success passes when closed", real, false, real},
        {"unavailable, open", down, true, open},
        {"backend, open", broken, true, open},
        {"unavailable, closed", down, false, down},
        {"backend, closed", broken, false, broken},
        {"argument error is never failed open", Error::invalid("Limit.max must be > 0"), true,
         Error::invalid("Limit.max must be > 0")},
        {"limit error is never failed open", Error::limit("bucket is 129 bytes; max is 128"), true,
         Error::limit("bucket is 129 bytes; max is 128")},
        {"other kinds pass", Error::precondition("x"), true, Error::precondition("x")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto got = apply_fail_open(row.outcome, limit, row.fail_open);
        ASSERT_EQ(got.has_value(), row.expected.has_value());
        if (got) {
            EXPECT_EQ(*got, *row.expected);
        } else {
            EXPECT_EQ(got.error(), row.expected.error());
        }
    }
    // The fail-open answer reports the period unchanged, even the longest one.
    EXPECT_EQ(fail_open_decision(token_limit(1, Duration::seconds(3'153'600'000))).reset_after,
              Duration::seconds(3'153'600'000));
}

}  // namespace
}  // namespace kelto
