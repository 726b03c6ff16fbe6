#include <gtest/gtest.h>

#include <cstdint>
#include <random>

#include "ratelimit/known_pairs.hpp"

namespace kelto {
namespace {

TEST(KnownPairsTest, RemembersAndForgetsPairs) {
    KnownPairs known;
    EXPECT_FALSE(known.contains(42));
    known.forget(42);  // before anything was remembered
    for (std::uint64_t h : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{42}, ~std::uint64_t{0}}) {
        SCOPED_TRACE(h);
        known.remember(h);
        known.remember(h);  // once is enough: one forget undoes it
        EXPECT_TRUE(known.contains(h));
        known.forget(h);
        EXPECT_FALSE(known.contains(h));
    }
}

// Hashes that fall into one set: the newest stay, the oldest go, and a
// forgotten one frees its way for the next without pushing anyone out.
TEST(KnownPairsTest, ASetKeepsItsNewestPairs) {
    KnownPairs known;
    auto in_set = [](std::uint64_t n) { return 7 + n * KnownPairs::kSets; };
    for (std::uint64_t n = 0; n < KnownPairs::kWays + 2; ++n) known.remember(in_set(n));
    for (std::uint64_t n = 0; n < KnownPairs::kWays + 2; ++n) EXPECT_EQ(known.contains(in_set(n)), n >= 2) << n;
    known.forget(in_set(3));
    known.remember(in_set(100));
    for (std::uint64_t n : {2, 4, 5, 100}) EXPECT_TRUE(known.contains(in_set(n))) << n;
    EXPECT_FALSE(known.contains(in_set(3)));
}

// Remembers `count` random pairs; returns how many of them it still holds.
std::size_t remember_and_count(KnownPairs& known, std::mt19937_64& random, int count) {
    std::vector<std::uint64_t> seen;
    for (int i = 0; i < count; ++i) {
        seen.push_back(random());
        known.remember(seen.back());
    }
    std::size_t held = 0;
    for (std::uint64_t h : seen) held += known.contains(h);
    return held;
}

// However many pairs a limiter checks, it holds a bounded number of them,
// and a few thousand recent ones nearly all.
TEST(KnownPairsTest, HoldsABoundedNumberOfPairs) {
    std::mt19937_64 random(7);
    KnownPairs known;
    const std::size_t held = remember_and_count(known, random, 1'000'000);
    EXPECT_LE(held, KnownPairs::kCapacity);
    EXPECT_GE(held, KnownPairs::kCapacity * 9 / 10);

    KnownPairs fresh;
    EXPECT_GE(remember_and_count(fresh, random, 10'000), 10'000u * 98 / 100);
}

}  // namespace
}  // namespace kelto
