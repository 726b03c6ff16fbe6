/*
 * Tests the queue retry delay. backoff_seed turns a job id's 16 bytes into a seed, and
 * backoff_jitter_factor turns the seed into a multiplier. backoff_delay doubles a base delay per
 * delivery, caps it and scales it by that factor, always in whole milliseconds. Worked rows pin
 * exact values, and further tests cover saturation, zero policies, delivery number zero and the
 * jitter bounds across many seeds.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <string_view>

#include "queue/backoff.hpp"

namespace kelto {
namespace {

// "01234567-89ab-..." -> its 16 bytes.
std::array<std::uint8_t, 16> uuid_bytes(std::string_view text) {
    // Maps one lowercase hex digit to its value 0–15.
    auto hex = [](char c) -> std::uint8_t {
        return static_cast<std::uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10);
    };
    std::array<std::uint8_t, 16> out{};
    std::size_t k = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '-') continue;
        // k counts hex digits seen; each pair fills one byte, the first digit ending in the high
        // nibble, e.g. "4c" gives 0x4, then 0x4 << 4 | 0xc = 0x4c.
        out[k / 2] = static_cast<std::uint8_t>(out[k / 2] << 4 | hex(text[i]));
        ++k;
    }
    return out;
}

std::uint64_t delay_ms(Backoff policy, std::uint32_t n, std::uint64_t seed) {
    Duration d = backoff_delay(policy, n, seed);
    // Every delay must be whole milliseconds, so returning it as a millisecond count loses
    // nothing.
    EXPECT_EQ(d.subsec_nanos() % 1'000'000u, 0u) << "not whole milliseconds";
    return d.as_millis_saturating();
}

TEST(BackoffTest, WorkedExamples) {
    struct Row {
        const char* job_id;
        std::uint64_t seed;
        double factor;
        std::uint64_t n1, n2, n3, n10;
    };
    // Both seeds equal the id's first eight bytes read little-endian: 01 23 45 67 89 ab 4c de
    // becomes 0xde4cab8967452301. Each delay is the truncated factor × plain: 1.186076983689147 ×
    // 1000 = 1186.08 gives 1186, and at n = 10 the plain delay is capped at 300 s, so 1.186… ×
    // 300000 = 355823.1 gives 355823.
    const Row rows[] = {
        {"00000000-0000-4000-8000-000000000000", 0x0040000000000000ULL, 1.186076983689147, 1186, 2372, 4744, 355823},
        {"01234567-89ab-4cde-8f01-23456789abcd", 0xde4cab8967452301ULL, 0.8946497943354663, 894, 1789, 3578, 268394},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.job_id);
        const auto bytes = uuid_bytes(r.job_id);
        EXPECT_EQ(backoff_seed(bytes), r.seed);
        EXPECT_DOUBLE_EQ(backoff_jitter_factor(r.seed), r.factor);
        EXPECT_EQ(delay_ms(kQueueBackoff, 1, r.seed), r.n1);
        EXPECT_EQ(delay_ms(kQueueBackoff, 2, r.seed), r.n2);
        EXPECT_EQ(delay_ms(kQueueBackoff, 3, r.seed), r.n3);
        EXPECT_EQ(delay_ms(kQueueBackoff, 10, r.seed), r.n10);
    }
    EXPECT_DOUBLE_EQ(backoff_jitter_factor(0), 0.7891043274391469);
    EXPECT_EQ(delay_ms(kQueueBackoff, 1, 0), 789u);
    EXPECT_EQ(delay_ms(kQueueBackoff, 2, 0), 1578u);
    EXPECT_EQ(delay_ms(kQueueBackoff, 3, 0), 3156u);
}

TEST(BackoffTest, ExponentStopsAtTheCapWithoutOverflow) {
    const std::uint64_t seed = 0xde4cab8967452301ULL;
    const std::uint64_t capped = delay_ms(kQueueBackoff, 10, seed);
    // 2^63 x 1000 overflows; beyond 64 the factor itself saturates.
    for (std::uint32_t n : {11u, 63u, 64u, 65u, 1000u, std::numeric_limits<std::uint32_t>::max()}) {
        EXPECT_EQ(delay_ms(kQueueBackoff, n, seed), capped) << "n=" << n;
    }
    // Un-jittered: 1 s, 2 s, ... 256 s, then 300 s for good.
    for (std::uint32_t n = 1; n <= 12; ++n) {
        // Plain delay before jitter: 1000 ms doubled n − 1 times up to n = 9 (256000 ms); from n =
        // 10 the doubled 512000 ms exceeds the 300000 ms cap.
        const std::uint64_t plain = n <= 9 ? (1000ULL << (n - 1)) : 300'000ULL;
        const double f = backoff_jitter_factor(seed);
        EXPECT_EQ(delay_ms(kQueueBackoff, n, seed), static_cast<std::uint64_t>(f * static_cast<double>(plain)))
            << "n=" << n;
    }
}

TEST(BackoffTest, ZeroBaseOrCapMeansNoDelay) {
    const Backoff rows[] = {
        {Duration::zero(), Duration::seconds(300)},
        {Duration::seconds(1), Duration::zero()},
        {Duration::zero(), Duration::zero()},
        // Below one millisecond counts as zero: the delay is in whole milliseconds.
        {Duration::nanos(999'999), Duration::seconds(300)},
    };
    for (const auto& p : rows) {
        for (std::uint32_t n : {1u, 2u, 64u, 100u}) {
            // Holds for every delivery number listed, including large ones, with an all-ones seed.
            EXPECT_TRUE(backoff_delay(p, n, 0xffffffffffffffffULL).is_zero()) << "n=" << n;
        }
    }
}

TEST(BackoffTest, ExtremePoliciesSaturateAndClampToTwelveHours) {
    const std::uint64_t seed = 0x0040000000000000ULL;
    const double f = backoff_jitter_factor(seed);
    // Expected values apply the same truncating multiply to a plain millisecond count; 43'200'000
    // ms is the twelve-hour clamp.
    const auto jittered = [&](std::uint64_t ms) { return static_cast<std::uint64_t>(f * static_cast<double>(ms)); };
    // base and cap at the largest duration: every product saturates, the clamp decides.
    EXPECT_EQ(delay_ms({Duration::max(), Duration::max()}, 1, seed), jittered(43'200'000));
    EXPECT_EQ(delay_ms({Duration::seconds(1), Duration::max()}, 64, seed), jittered(43'200'000));
    EXPECT_EQ(delay_ms({Duration::max(), Duration::seconds(300)}, 1, seed), jittered(300'000));
    // Just under the clamp is left alone.
    EXPECT_EQ(delay_ms({Duration::millis(43'199'999), Duration::max()}, 1, seed), jittered(43'199'999));
    // Sub-millisecond parts are truncated before growing.
    EXPECT_EQ(delay_ms({Duration::from_parts(1, 999'999), Duration::seconds(300)}, 2, seed), jittered(2000));
    // A cap between two steps binds mid-way.
    EXPECT_EQ(delay_ms({Duration::seconds(1), Duration::millis(1500)}, 2, seed), jittered(1500));
}

TEST(BackoffTest, DeliveryNumberZeroActsAsFirst) {
    for (std::uint64_t seed : {0ULL, 42ULL, 0xffffffffffffffffULL}) {
        EXPECT_EQ(backoff_delay(kQueueBackoff, 0, seed), backoff_delay(kQueueBackoff, 1, seed));
    }
}

TEST(BackoffTest, JitterBoundsAndConstantRatioAcrossSeeds) {
    // Seeds come from a fixed multiply-add sequence, so the 2000 draws are the same on every run.
    std::uint64_t seed = 0x9e3779b97f4a7c15ULL;
    for (int i = 0; i < 2000; ++i) {
        seed = seed * 2862933555777941757ULL + 3037000493ULL;
        const double f = backoff_jitter_factor(seed);
        ASSERT_GE(f, 0.75);
        ASSERT_LT(f, 1.25);
        for (std::uint32_t n = 1; n <= 11; ++n) {
            const std::uint64_t plain = n <= 9 ? (1000ULL << (n - 1)) : 300'000ULL;
            const std::uint64_t d = delay_ms(kQueueBackoff, n, seed);
            // d + 1 tolerates a floating-point product that lands just below plain × 3/4 and is
            // then truncated.
            ASSERT_GE(d + 1, plain * 3 / 4) << "seed=" << seed << " n=" << n;
            ASSERT_LT(d, plain * 5 / 4) << "seed=" << seed << " n=" << n;
            // 375000 is 1.25 × the 300000 ms cap, the most any jittered delay can reach.
            ASSERT_LE(d, 375'000u);
            if (n < 9) {
                // Same factor at every nack: doubling, up to one millisecond of truncation.
                const std::uint64_t next = delay_ms(kQueueBackoff, n + 1, seed);
                // Truncating twice a value gives twice its truncation or one more; e.g. 894.6
                // gives 894, and 1789.2 gives 1789.
                ASSERT_GE(next, 2 * d) << "seed=" << seed << " n=" << n;
                ASSERT_LE(next, 2 * d + 1) << "seed=" << seed << " n=" << n;
            }
        }
    }
}

}  // namespace
}  // namespace kelto
