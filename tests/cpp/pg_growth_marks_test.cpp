// When the rows callers report added reach the next doubling: the moments
// at which the pool has its connections plan their statements again.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

#include "pg/growth_marks.hpp"

namespace kelto::pg {
namespace {

TEST(GrowthMarksTest, EachDoublingFrom64IsReachedOnceAndSeveralAtOnceCountAsOne) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    struct Step {
        std::uint64_t rows;
        bool reached;
    };
    const Step steps[] = {
        {0, false},   {10, false},   {53, false},  {1, true},      // 64
        {1, false},   {63, true},                                   // 128
        {1000, true},                                               // 256, 512 and 1024 at once
        {0, false},   {1, false},    {kMax, true},                  // every mark left, without overflow
        {1, false},   {kMax, false},
    };
    GrowthMarks marks;
    int i = 0;
    for (const auto& s : steps) {
        SCOPED_TRACE(i++);
        EXPECT_EQ(marks.add(s.rows), s.reached);
    }
}

TEST(GrowthMarksTest, CallersOnManyThreadsReachEachMarkExactlyOnce) {
    GrowthMarks marks;
    std::atomic<int> reached{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10'000; ++i)
                if (marks.add(1)) ++reached;
        });
    for (auto& t : threads) t.join();
    // 80,000 rows pass 64, 128, ..., 65,536: eleven marks.
    EXPECT_EQ(reached.load(), 11);
}

}  // namespace
}  // namespace kelto::pg
