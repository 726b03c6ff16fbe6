#include "pubsub/memory_pubsub.hpp"
#include "pubsub_conformance.hpp"
#include "support/backend_info.hpp"
#include "support/sweep_probe.hpp"

namespace kelto::test::ps {
namespace {

PubSubHarness memory_harness() {
    return {"Memory", [](std::string ns) { return std::make_shared<MemoryPubSub>(std::move(ns)); }, false};
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Memory, PubSubConformance, ::testing::Values(memory_harness()),
                         [](const auto& info) { return info.param.name; });

namespace {

Status publish(MemoryPubSub& ps, std::string topic, std::string payload) {
    return run_ps(ps.publish(std::move(topic), std::move(payload)));
}

pubsub::SubscriptionStream subscribe(MemoryPubSub& ps, std::string topic) {
    return std::move(*run_ps(ps.subscribe(std::move(topic))));
}

TEST(MemoryPubSubTest, AChannelWithoutSubscribersGoesAtTheNextPublishOrMaintain) {
    MemoryPubSub ps("ns");
    EXPECT_TRUE(publish(ps, "never", "x").has_value());
    EXPECT_EQ(ps.channel_count(), 0u);  // publishing creates nothing

    { auto s = subscribe(ps, "a"); }
    EXPECT_EQ(ps.channel_count(), 1u);  // left until someone notices
    EXPECT_TRUE(publish(ps, "a", "x").has_value());
    EXPECT_EQ(ps.channel_count(), 0u);

    { auto s = subscribe(ps, "b"); }
    auto live = subscribe(ps, "c");
    EXPECT_EQ(ps.channel_count(), 2u);
    EXPECT_TRUE(run_ps(ps.maintain()).has_value());
    EXPECT_EQ(ps.channel_count(), 1u);  // only the channel with a subscriber stays
    EXPECT_TRUE(publish(ps, "c", "still here").has_value());
    EXPECT_EQ(read_one(live), payload("still here"));
}

TEST(MemoryPubSubTest, StreamsEndOnceTheImplementationIsReleased) {
    auto ps = std::make_shared<MemoryPubSub>("ns");
    auto s = subscribe(*ps, "t");
    EXPECT_TRUE(publish(*ps, "t", "last words").has_value());
    ps.reset();
    EXPECT_EQ(read_one(s), payload("last words"));  // what was buffered is still read
    EXPECT_EQ(read_one(s), ended());
    EXPECT_EQ(read_one(s), ended());
}

TEST(MemoryPubSubTest, TwoInstancesNeverShareAChannelWhateverTheirNamespaces) {
    MemoryPubSub one("same"), two("same");
    EXPECT_EQ(*one.channel("t"), *two.channel("t"));
    auto s = subscribe(one, "t");
    EXPECT_TRUE(publish(two, "t", "elsewhere").has_value());
    EXPECT_EQ(read_one(s, std::chrono::milliseconds(20)), timed_out());
}

TEST(MemoryPubSubTest, DescribesItself) {
    MemoryPubSub ps("");
    EXPECT_EQ(describe_backend(ps), (BackendInfo{"pubsub", "memory", false, "in-process, no cross-process delivery"}));
}


// maintain lets go of the registry's lock between slices: a publish made
// meanwhile reaches its subscriber, and only channels left idle go.
TEST(MemoryPubSubTest, MaintainWorksInSlicesAndLetsPublishesIn) {
    MemoryPubSub ps("ns");
    for (int i = 0; i < 500; ++i) subscribe(ps, "idle" + std::to_string(i));  // dropped at once
    auto live = subscribe(ps, "live");
    SweepProbe probe([&] { return ps.channel_count(); },
                     [&] { EXPECT_TRUE(publish(ps, "live", "meanwhile").has_value()); });
    ps.slice_sweeps(50, probe.hook());  // a hash bucket is looked at whole: a few more at times
    // On a private loop: the publish meanwhile needs the shared runtime.
    EXPECT_TRUE(block_on(ps.maintain()).has_value());

    probe.expect_slices(501, 60, 8);
    EXPECT_EQ(ps.channel_count(), 1u);
    EXPECT_EQ(read_one(live), payload("meanwhile"));
}

}  // namespace
}  // namespace kelto::test::ps
