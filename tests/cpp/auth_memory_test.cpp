#include <gtest/gtest.h>

#include <mutex>

#include "auth/memory_auth.hpp"
#include "auth_conformance.hpp"
#include "support/backend_info.hpp"
#include "support/sweep_probe.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;

// A wall clock moved only by hand, shared by every store a harness makes.
class ManualClock {
public:
    // Somewhere in 2026, at an odd nanosecond, so nothing lines up by luck.
    ManualClock() : now_(AuthTime(std::chrono::nanoseconds(1'780'000'000'123'456'789LL))) {}
    AuthTime now() const {
        std::lock_guard lock(mutex_);
        return now_;
    }
    void advance(Duration d) {
        std::lock_guard lock(mutex_);
        now_ += std::chrono::duration_cast<AuthTime::duration>(d.to_chrono());
    }

private:
    mutable std::mutex mutex_;
    AuthTime now_;
};

std::shared_ptr<MemoryAuth> make_memory(std::string ns, const std::shared_ptr<ManualClock>& clock) {
    return std::make_shared<MemoryAuth>(std::move(ns), [clock] { return clock->now(); });
}

test::AuthHarness memory_harness() {
    auto clock = std::make_shared<ManualClock>();
    return test::AuthHarness{"Memory",
                             [clock](std::string ns) { return make_memory(std::move(ns), clock); },
                             [clock](Duration d) { clock->advance(d); },
                             false,
                             0ms};
}

}  // namespace
}  // namespace kelto

namespace kelto::test {
INSTANTIATE_TEST_SUITE_P(Memory, AuthConformance, ::testing::Values(memory_harness()),
                         [](const auto& info) { return info.param.name; });
}  // namespace kelto::test

namespace kelto {
namespace {

TEST(MemoryAuthTest, ReportsItselfAsAnInProcessBackend) {
    MemoryAuth store("ns");
    EXPECT_EQ(describe_backend(store), (BackendInfo{"auth", "memory", false, "in-process, not durable"}));
}

// Two stores in one process share nothing, whatever their namespaces.
TEST(MemoryAuthTest, StoresWithTheSameNamespaceShareNothing) {
    auto one = std::make_shared<MemoryAuth>("app");
    auto two = std::make_shared<MemoryAuth>("app");
    auto t = test::run_shared(one->create_session("u", Duration::seconds(60), Duration::seconds(60)));
    ASSERT_TRUE(t);
    EXPECT_FALSE(*test::run_shared(two->validate_session(*t)));
    EXPECT_EQ(*test::run_shared(two->revoke_all_sessions("u")), 0u);
    EXPECT_TRUE(*test::run_shared(one->validate_session(*t)));
}

// Expired records stay (and take memory) until the purge, at full clock resolution.
TEST(MemoryAuthTest, ExpiredRecordsStayUntilTheNanosecondPurge) {
    auto clock = std::make_shared<ManualClock>();
    auto store = make_memory("", clock);
    auto run = [](auto op) { return test::run_shared(std::move(op)); };
    ASSERT_TRUE(run(store->create_session("u", Duration::from_parts(1, 5), Duration::from_parts(2, 0))));
    ASSERT_TRUE(run(store->create_token("u", "p", Duration::from_parts(1, 5))));
    ASSERT_TRUE(run(store->create_api_key("u", "")));
    EXPECT_EQ(store->counts().sessions, 1u);

    clock->advance(Duration::from_parts(1, 4));  // one nanosecond before both deadlines
    ASSERT_TRUE(run(store->maintain()));
    auto c = store->counts();
    EXPECT_EQ(c.sessions, 1u);
    EXPECT_EQ(c.tokens, 1u);

    clock->advance(Duration::nanos(1));
    c = store->counts();
    EXPECT_EQ(c.sessions, 1u) << "expired, not yet purged";
    EXPECT_EQ(c.tokens, 1u);
    ASSERT_TRUE(run(store->maintain()));
    c = store->counts();
    EXPECT_EQ(c.sessions, 0u);
    EXPECT_EQ(c.tokens, 0u);
    EXPECT_EQ(c.api_keys, 1u);
}


// The purge lets go of each map's lock between slices: a validation made
// meanwhile gets through, and each slice removes at most about a slice.
TEST(MemoryAuthTest, ThePurgeWorksInSlicesAndLetsCallsIn) {
    auto clock = std::make_shared<ManualClock>();
    auto store = make_memory("ns", clock);
    auto run = [](auto op) { return test::run_shared(std::move(op)); };
    for (int i = 0; i < 600; ++i) {
        ASSERT_TRUE(run(store->create_session("gone", Duration::seconds(10), Duration::seconds(10))));
        ASSERT_TRUE(run(store->create_token("gone", "p", Duration::seconds(10))));
    }
    auto kept = run(store->create_session("kept", Duration::seconds(60), Duration::seconds(60)));
    ASSERT_TRUE(run(store->create_token("kept", "p", Duration::seconds(60))));
    ASSERT_TRUE(kept);
    clock->advance(Duration::seconds(10));

    std::optional<SessionInfo> validated;
    auto size = [&] { return store->counts().sessions + store->counts().tokens; };
    test::SweepProbe probe(size, [&] {
        // On a private loop: the sweep holds a thread of the shared runtime meanwhile.
        auto r = test::block_on(store->validate_session(*kept));
        ASSERT_TRUE(r);
        validated = *r;
    });
    store->slice_sweeps(100, probe.hook());  // a hash bucket is looked at whole: a few more at times
    ASSERT_TRUE(run(store->maintain()));

    probe.expect_slices(1'202, 110, 10);
    ASSERT_TRUE(validated);
    EXPECT_EQ(validated->user_id, "kept");
    auto c = store->counts();
    EXPECT_EQ(c.sessions, 1u);
    EXPECT_EQ(c.tokens, 1u);
}

}  // namespace
}  // namespace kelto
