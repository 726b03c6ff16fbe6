#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "blob/spare_files.hpp"

namespace kelto::test {
namespace {

using Clock = SpareFiles::Clock;
using std::chrono::seconds;

const Clock::time_point kT0 = Clock::time_point() + std::chrono::hours(1000);

std::vector<std::string> refs(std::initializer_list<const char*> names) { return {names.begin(), names.end()}; }

// Takes at `now` and, when the take asks for a batch, makes it at once from
// `batch`. The take's spare, or "" for none.
std::string take_and_make(SpareFiles& spares, Clock::time_point now, std::vector<std::string> batch = {}) {
    auto taken = spares.take(now);
    if (taken.make_batch) EXPECT_TRUE(spares.made(std::move(batch), now).empty());
    return taken.ref.value_or("");
}

// A batch is asked for only while puts come often enough to use one before
// it goes stale, and never twice at once.
TEST(SpareFilesTest, ABatchIsAskedForOnlyAtThePaceOfPuts) {
    struct Case {
        const char* what;
        Clock::duration since_last_take;
        bool asks;
    };
    const Case cases[] = {
        {"puts one after another", std::chrono::milliseconds(1), true},
        {"at the pace that uses a batch just in time", SpareFiles::kPace, true},
        {"slower than that", SpareFiles::kPace + seconds(1), false},
        {"the clock set back", -seconds(1), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SpareFiles spares;
        EXPECT_FALSE(spares.take(kT0).make_batch);  // the first put: no pace yet
        EXPECT_EQ(spares.take(kT0 + c.since_last_take).make_batch, c.asks);
    }

    SpareFiles spares;
    spares.take(kT0);
    ASSERT_TRUE(spares.take(kT0 + seconds(1)).make_batch);
    EXPECT_FALSE(spares.take(kT0 + seconds(2)).make_batch);  // one is under way
    spares.failed();
    ASSERT_TRUE(spares.take(kT0 + seconds(3)).make_batch);  // asked again after a failure
    EXPECT_TRUE(spares.made(refs({"a", "b"}), kT0 + seconds(3)).empty());
    // Below the low mark, each take may ask for the next batch.
    EXPECT_TRUE(spares.take(kT0 + seconds(4)).make_batch);
}

// Each spare is handed out once, oldest first, and only while young: older
// ones (or ones from a clock set back) go to be removed.
TEST(SpareFilesTest, SparesAreHandedOutOnceWhileYoung) {
    SpareFiles spares;
    spares.take(kT0);
    ASSERT_TRUE(spares.take(kT0).make_batch);
    EXPECT_TRUE(spares.made(refs({"a", "b", "c"}), kT0).empty());
    EXPECT_EQ(take_and_make(spares, kT0 + seconds(1)), "a");
    EXPECT_EQ(spares.size(), 2u);

    auto late = spares.take(kT0 + SpareFiles::kMaxAge);
    EXPECT_EQ(late.ref, std::nullopt);
    EXPECT_EQ(late.stale, refs({"b", "c"}));
    EXPECT_EQ(spares.size(), 0u);

    SpareFiles future;
    future.take(kT0);
    ASSERT_TRUE(future.take(kT0).make_batch);
    EXPECT_TRUE(future.made(refs({"x", "y"}), kT0 + seconds(60)).empty());
    auto taken = future.take(kT0 + seconds(1));  // made "later" than now: its age is unknown
    EXPECT_EQ(taken.ref, std::nullopt);
    EXPECT_EQ(taken.stale, refs({"x", "y"}));
}

// Closing hands every spare back for removal, and a batch that ends after
// it is refused whole.
TEST(SpareFilesTest, CloseReturnsTheRestAndRefusesLaterBatches) {
    SpareFiles spares;
    spares.take(kT0);
    ASSERT_TRUE(spares.take(kT0).make_batch);
    EXPECT_TRUE(spares.made(refs({"a", "b", "c"}), kT0).empty());
    EXPECT_EQ(take_and_make(spares, kT0), "a");
    ASSERT_TRUE(spares.take(kT0).make_batch);  // "b" goes, one left: a batch is asked for
    EXPECT_EQ(spares.close(), refs({"c"}));
    EXPECT_EQ(spares.made(refs({"d", "e"}), kT0), refs({"d", "e"}));
    auto after = spares.take(kT0);
    EXPECT_EQ(after.ref, std::nullopt);
    EXPECT_FALSE(after.make_batch);
}

// A child of fork() forgets its parent's spares without removing them (the
// parent may still hand them out), and asks for batches of its own.
TEST(SpareFilesTest, AForkedChildNeitherUsesNorRemovesItsParentsSpares) {
    std::atomic<std::uint64_t> generation{0};
    SpareFiles spares([&] { return generation.load(); });
    spares.take(kT0);
    ASSERT_TRUE(spares.take(kT0).make_batch);
    EXPECT_TRUE(spares.made(refs({"a", "b"}), kT0).empty());
    auto last = spares.take(kT0);
    EXPECT_EQ(last.ref, "a");
    ASSERT_TRUE(last.make_batch);  // the parent's batch is under way when it forks

    generation = 1;
    auto first = spares.take(kT0 + seconds(1));
    EXPECT_EQ(first.ref, std::nullopt);
    EXPECT_TRUE(first.stale.empty());
    EXPECT_FALSE(first.make_batch);  // no pace yet in this process
    ASSERT_TRUE(spares.take(kT0 + seconds(2)).make_batch);
    EXPECT_TRUE(spares.made(refs({"c"}), kT0 + seconds(2)).empty());
    EXPECT_EQ(spares.close(), refs({"c"}));
}

}  // namespace
}  // namespace kelto::test
