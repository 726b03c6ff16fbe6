// The in-memory queue's id table against a std::map doing the same work:
// inserts, repeated inserts, lookups and erases in a mix that grows the
// table several times and erases from the middle of probe runs (the
// backward shift), including runs that wrap around the end of the array.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "queue/job_table.hpp"

namespace kelto {
namespace {

JobId id_of(std::uint64_t n) {
    JobId id;
    for (int i = 0; i < 8; ++i) id.bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
    return id;
}

TEST(QueueJobTable, AgreesWithAMapThroughGrowthAndErasure) {
    struct Case {
        std::uint64_t ids;  // distinct ids drawn from
        int steps;
        int erase_percent;
    };
    for (const Case c : {Case{8, 2000, 50}, Case{300, 20000, 30}, Case{5000, 60000, 45}, Case{100000, 50000, 5}}) {
        JobTable<int> table;
        std::map<JobId, int> expected;
        std::mt19937_64 rng(c.ids);
        for (int step = 0; step < c.steps; ++step) {
            const JobId id = id_of(rng() % c.ids);
            if (static_cast<int>(rng() % 100) < c.erase_percent) {
                ASSERT_EQ(table.erase(id), expected.erase(id) == 1) << "step " << step;
            } else {
                auto [value, made] = table.try_emplace(id);
                auto [it, inserted] = expected.try_emplace(id, step);
                ASSERT_EQ(made, inserted) << "step " << step;
                if (made) *value = step;
                ASSERT_EQ(*value, it->second) << "step " << step;
            }
            ASSERT_EQ(table.size(), expected.size());
        }
        for (std::uint64_t n = 0; n < std::min<std::uint64_t>(c.ids, 20000); ++n) {
            const JobId id = id_of(n);
            auto it = expected.find(id);
            int* found = table.find(id);
            ASSERT_EQ(found != nullptr, it != expected.end()) << "id " << n;
            if (found) {
                EXPECT_EQ(*found, it->second);
            }
        }
        for (const auto& [id, value] : expected) ASSERT_TRUE(table.erase(id));
        EXPECT_EQ(table.size(), 0u);
        EXPECT_EQ(table.find(id_of(0)), nullptr);
    }
}

}  // namespace
}  // namespace kelto
