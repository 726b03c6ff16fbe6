// The read cache of the PostgreSQL configuration store on its own: freshness
// by whole seconds, cached absence, the eviction bound, and the write
// generations that keep an overlapped read from caching an older answer.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "config_store/read_cache.hpp"

namespace kelto {
namespace {

using Cache = ReadCache<std::string>;
using namespace std::chrono_literals;

const Cache::Instant t0 = Cache::Instant(1h);

std::shared_ptr<const std::string> text(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

// The cached text, "<absent>" for cached absence, nullopt for a miss.
std::optional<std::string> cached(const Cache& c, const std::string& key, Cache::Instant now) {
    auto hit = c.lookup(key, now);
    if (!hit) return std::nullopt;
    return hit->value ? *hit->value : "<absent>";
}

TEST(ConfigReadCacheTest, FreshBelowThirtyWholeSeconds) {
    Cache c;
    EXPECT_EQ(cached(c, "k", t0), std::nullopt);
    ASSERT_TRUE(c.fill("k", text("v"), c.begin(), t0));
    EXPECT_EQ(cached(c, "k", t0), "v");
    EXPECT_EQ(cached(c, "k", t0 + 29'999'999us), "v");
    EXPECT_EQ(cached(c, "k", t0 + 30s), std::nullopt);
    EXPECT_EQ(c.size(), 1u);  // stale entries stay until replaced or evicted

    ASSERT_TRUE(c.fill("gone", nullptr, c.begin(), t0));
    EXPECT_EQ(cached(c, "gone", t0 + 5s), "<absent>");
}

TEST(ConfigReadCacheTest, AFullCacheDropsStaleEntriesElseEverything) {
    Cache c;
    for (int i = 0; i < 5'000; ++i) ASSERT_TRUE(c.fill("old" + std::to_string(i), text("o"), c.begin(), t0));
    for (int i = 0; i < 5'000; ++i) ASSERT_TRUE(c.fill("new" + std::to_string(i), text("n"), c.begin(), t0 + 20s));
    ASSERT_EQ(c.size(), 10'000u);

    // At t0+30s the first half is stale: only it goes.
    ASSERT_TRUE(c.fill("one more", text("m"), c.begin(), t0 + 30s));
    EXPECT_EQ(c.size(), 5'001u);
    EXPECT_EQ(cached(c, "new0", t0 + 30s), "n");
    EXPECT_EQ(cached(c, "old0", t0 + 30s), std::nullopt);

    for (int i = 0; i < 4'999; ++i) ASSERT_TRUE(c.fill("more" + std::to_string(i), text("x"), c.begin(), t0 + 30s));
    ASSERT_EQ(c.size(), 10'000u);
    // Full of fresh entries: the next insertion empties it, even for a key already held.
    c.write("new1", text("w"), c.begin(), t0 + 31s);
    EXPECT_EQ(c.size(), 1u);
    EXPECT_EQ(cached(c, "new1", t0 + 31s), "w");
    EXPECT_EQ(cached(c, "new2", t0 + 31s), std::nullopt);
}

TEST(ConfigReadCacheTest, AReadOverlappedByAWriteDoesNotCache) {
    Cache c;
    const auto read = c.begin();                  // a read starts, its query sees "old"
    c.write("k", text("new"), c.begin(), t0);     // a write to the key completes meanwhile
    EXPECT_FALSE(c.fill("k", text("old"), read, t0));
    EXPECT_EQ(cached(c, "k", t0), "new");

    // A write to another key does not hold a read back.
    const auto other = c.begin();
    c.write("x", text("1"), c.begin(), t0);
    EXPECT_TRUE(c.fill("k", text("new"), other, t0));
    // A read that started after the write caches normally, and keeps the key's generation:
    // a read still older than the write stays refused.
    const auto after = c.begin();
    EXPECT_TRUE(c.fill("k", text("new"), after, t0 + 1s));
    EXPECT_FALSE(c.fill("k", text("old"), read, t0 + 1s));
    EXPECT_EQ(cached(c, "k", t0 + 1s), "new");
}

TEST(ConfigReadCacheTest, OverlappingWritesLeaveNothingToAnswer) {
    Cache c;
    const auto first = c.begin();
    const auto second = c.begin();
    c.write("k", text("second"), second, t0);
    // Which of the two the database kept is unknown: the key answers nothing.
    c.write("k", text("first"), first, t0);
    EXPECT_EQ(cached(c, "k", t0), std::nullopt);
    // A read begun before the later write completed cannot settle it either; a newer one can.
    EXPECT_FALSE(c.fill("k", text("stale"), first, t0));
    EXPECT_TRUE(c.fill("k", text("second"), c.begin(), t0));
    EXPECT_EQ(cached(c, "k", t0), "second");
}

TEST(ConfigReadCacheTest, GenerationsSurviveEviction) {
    Cache c;
    const auto slow_read = c.begin();
    c.write("k", text("new"), c.begin(), t0);
    for (int i = 0; i < 10'000; ++i) ASSERT_TRUE(c.fill("f" + std::to_string(i), text("f"), c.begin(), t0));
    ASSERT_EQ(c.size(), 1u);  // emptied by the 10,001st entry: "k" went with it
    // Another read, begun after the eviction, caches "new" for the key again...
    ASSERT_TRUE(c.fill("k", text("new"), c.begin(), t0));
    // ...and the slow read, begun before the write, still may not replace it.
    EXPECT_FALSE(c.fill("k", text("old"), slow_read, t0));
    EXPECT_EQ(cached(c, "k", t0), "new");
}

}  // namespace
}  // namespace kelto
