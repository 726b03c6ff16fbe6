/*
 * Runs the shared PubSub conformance behaviour against whichever harness a test file instantiates.
 * It covers topic and payload validation with exact error kinds and messages, the hashed
 * namespaced channel name, in-order fan-out to every subscriber of a topic, lag trimming, release
 * of subscriptions, concurrent publishing and the reported primitive. Asynchronous calls go
 * through run_ps on a strand of the shared runtime, and the absence of a payload is checked with a
 * short timed read.
 */
#include "pubsub_conformance.hpp"

#include <functional>
#include <thread>

namespace kelto::test::ps {
namespace {

using Kind = Error::Kind;

// Builds a string of n euro signs, so its byte length is 3n while its character count is n; the
// limits below are checked in bytes.
std::string euros(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += "\xE2\x82\xAC";  // U+20AC: three bytes
    return out;
}

TEST_P(PubSubConformance, TopicRulesApplyToChannelPublishAndSubscribe) {
    struct Case {
        const char* what;
        std::string topic;
        std::optional<std::string> error;  // Invalid with this message, or accepted
    };
    // 100 characters are 300 bytes and over the limit, while 85 are 255 bytes and accepted, so the
    // check counts bytes, not characters.
    const std::vector<Case> cases = {
        {"empty", "", "pubsub topic must not be empty"},
        {"256 bytes", std::string(256, 't'), std::nullopt},
        {"257 bytes", std::string(257, 't'), "pubsub topic exceeds 256 bytes"},
        {"100 three-byte characters", euros(100), "pubsub topic exceeds 256 bytes"},
        {"85 three-byte characters", euros(85), std::nullopt},
    };
    auto ps = make_default();
    // The same topic goes to channel, publish and subscribe, and all three must agree on
    // acceptance and on the exact Invalid message.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto name = ps->channel(c.topic);
        auto pub = publish(*ps, c.topic, "p");
        auto sub = run_ps(ps->subscribe(c.topic));
        if (c.error) {
            EXPECT_TRUE(failed_with(name, Kind::Invalid, *c.error));
            EXPECT_TRUE(failed_with(pub, Kind::Invalid, *c.error));
            EXPECT_TRUE(failed_with(sub, Kind::Invalid, *c.error));
        } else {
            EXPECT_TRUE(name.has_value());
            EXPECT_TRUE(pub.has_value());
            EXPECT_TRUE(sub.has_value());
        }
    }
}

TEST_P(PubSubConformance, PayloadRulesAreCheckedInOrder) {
    struct Case {
        const char* what;
        std::string topic;
        std::string payload;
        std::optional<std::pair<Kind, std::string>> error;
    };
    const std::string utf8_message = "pubsub payload must be valid UTF-8 (NOTIFY payloads are text)";
    // The cases fix the order of the checks. 2333 euro signs plus one byte is exactly 7000 bytes
    // and passes. A 7001-byte payload that is not UTF-8 reports Limit rather than Invalid. A bad
    // topic is reported before any payload problem, even an oversized or invalid one.
    const std::vector<Case> cases = {
        {"7000 bytes", "t", std::string(7000, 'x'), std::nullopt},
        {"7000 bytes of three-byte characters", "t", euros(2333) + "x", std::nullopt},
        {"7001 bytes", "t", std::string(7001, 'x'), std::pair{Kind::Limit, "pubsub payload is 7001 bytes; max is 7000"}},
        {"too long and not UTF-8", "t", std::string(7001, '\xff'),
         std::pair{Kind::Limit, "pubsub payload is 7001 bytes; max is 7000"}},
        {"a stray continuation byte", "t", "ok\x80", std::pair{Kind::Invalid, utf8_message}},
        {"an encoded surrogate", "t", "\xED\xA0\x80", std::pair{Kind::Invalid, utf8_message}},
        {"empty topic first", "", std::string(8000, 'x'), std::pair{Kind::Invalid, "pubsub topic must not be empty"}},
        {"long topic before payload", std::string(300, 't'), "\xff",
         std::pair{Kind::Invalid, "pubsub topic exceeds 256 bytes"}},
        {"empty payload", "t", "", std::nullopt},
    };
    auto ps = make_default();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto st = publish(*ps, c.topic, c.payload);
        if (c.error) EXPECT_TRUE(failed_with(st, c.error->first, c.error->second));
        else EXPECT_TRUE(st.has_value()) << st.error().display();
    }
}

TEST_P(PubSubConformance, ChannelNameIsTheHashedNamespacedTopic) {
    EXPECT_EQ(*make("shop")->channel("orders"), "kelto_4d3c37bf218248b46977a106b8a6937b");  // from "shop:orders"
    EXPECT_EQ(*make("")->channel("orders"), "kelto_1c168adb00d208e42f93314529f1fa9c");      // from "orders"
    auto name = *make("shop")->channel(std::string(256, 'z'));
    // The length does not grow with the topic: a 256-byte topic still gives 38 characters, the
    // 6-character prefix plus the 32 hex digits seen in the names above.
    EXPECT_EQ(name.size(), 38u);
}

TEST_P(PubSubConformance, EverySubscriberGetsEveryLaterPayloadInOrder) {
    auto ps = make_default();
    publish_ok(*ps, "news", "before anyone listened");
    auto first = subscribe(*ps, "news");
    auto second = subscribe(*ps, "news");
    auto other_topic = subscribe(*ps, "sport");
    const std::vector<std::string> sent = {"one", "", "three \xE2\x82\xAC", std::string(7000, 'z')};
    for (const auto& p : sent) publish_ok(*ps, "news", p);
    for (auto* s : {&first, &second}) {
        // Each subscriber gets every payload in send order, including the empty and the 7000-byte
        // ones, and nothing that was published before it subscribed.
        for (const auto& p : sent) EXPECT_EQ(read_one(*s), payload(p));
        EXPECT_EQ(read_if_any(*s), timed_out());
    }
    EXPECT_EQ(read_if_any(other_topic), timed_out());
}

TEST_P(PubSubConformance, PublishingWithoutSubscribersSucceeds) {
    auto ps = make_default();
    publish_ok(*ps, "nobody-listens", "hello");
    // A subscription made afterwards does not see it.
    auto late = subscribe(*ps, "nobody-listens");
    EXPECT_EQ(read_if_any(late), timed_out());
}

TEST_P(PubSubConformance, NamespacesNeverShareATopic) {
    auto a = make("ps" + random_namespace(9));
    auto b = make("ps" + random_namespace(9));
    EXPECT_NE(*a->channel("orders"), *b->channel("orders"));
    auto sub = subscribe(*a, "orders");
    publish_ok(*b, "orders", "from b");
    publish_ok(*a, "orders", "from a");
    EXPECT_EQ(read_one(sub), payload("from a"));
    EXPECT_EQ(read_if_any(sub), timed_out());
}

TEST_P(PubSubConformance, ALaggingSubscriberKeepsTheNewest1024) {
    auto ps = make_default();
    auto lagging = subscribe(*ps, "firehose");
    auto witness = subscribe(*ps, "firehose");
    for (int i = 0; i < 1500; ++i) publish_ok(*ps, "firehose", std::to_string(i));
    // Everything has reached the buffers once the last payload reaches a reader.
    for (;;) {
        auto r = read_one(witness);
        ASSERT_EQ(r.kind, Read::Kind::Payload);
        if (r.payload == "1499") break;
    }
    // 1500 - 1024 = 476, so the lagging subscriber must resume at 476 and see every payload from
    // there to 1499 with no gap.
    for (int i = 1500 - 1024; i < 1500; ++i) ASSERT_EQ(read_one(lagging), payload(std::to_string(i)));
    EXPECT_EQ(read_if_any(lagging), timed_out());
    // It keeps up again afterwards.
    publish_ok(*ps, "firehose", "after");
    EXPECT_EQ(read_one(lagging), payload("after"));
}

TEST_P(PubSubConformance, AReleasedSubscriptionLeavesTheOthersReceiving) {
    auto ps = make_default();
    auto kept = subscribe(*ps, "t");
    {
        auto dropped = subscribe(*ps, "t");
        publish_ok(*ps, "t", "both");
        EXPECT_EQ(read_one(dropped), payload("both"));
    }
    publish_ok(*ps, "t", "one");
    // kept still receives what was sent while dropped existed, so releasing one subscription
    // touches neither the other's buffer nor its later deliveries.
    EXPECT_EQ(read_one(kept), payload("both"));
    EXPECT_EQ(read_one(kept), payload("one"));
    // After the last one goes, publishing still succeeds and a new subscriber starts afresh.
    kept = pubsub::SubscriptionStream();
    publish_ok(*ps, "t", "nobody");
    // The payload sent with no subscribers is not replayed; the new subscriber's first read is the
    // one published after it subscribed.
    auto fresh = subscribe(*ps, "t");
    publish_ok(*ps, "t", "fresh");
    EXPECT_EQ(read_one(fresh), payload("fresh"));
}

TEST_P(PubSubConformance, ConcurrentPublishersLoseNothingAndKeepTheirOwnOrder) {
    auto ps = make_default();
    auto sub = subscribe(*ps, "busy");
    constexpr int kThreads = 4, kEach = 150;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                auto st = publish(*ps, "busy", std::to_string(t) + ":" + std::to_string(i));
                EXPECT_TRUE(st.has_value());
            }
        });
    }
    for (auto& th : threads) th.join();
    // Tracks the next expected index per thread. Payloads from different threads may interleave in
    // any way, but each thread's own must arrive in the order it published them, and all 600 reads
    // must be payloads.
    std::vector<int> next(kThreads, 0);
    for (int n = 0; n < kThreads * kEach; ++n) {
        auto r = read_one(sub);
        ASSERT_EQ(r.kind, Read::Kind::Payload) << "after " << n;
        auto colon = r.payload.find(':');
        int t = std::stoi(r.payload.substr(0, colon));
        EXPECT_EQ(std::stoi(r.payload.substr(colon + 1)), next[t]++);
    }
    // After all 4 × 150 payloads, nothing extra such as a duplicate may remain.
    EXPECT_EQ(read_if_any(sub), timed_out());
}

TEST_P(PubSubConformance, ReportsItselfAsNonDurablePubsub) {
    auto ps = make_default();
    EXPECT_EQ(ps->primitive(), Primitive::Pubsub);
    EXPECT_FALSE(ps->durable());
    // maintain must also complete without error on a fresh instance.
    EXPECT_TRUE(run_ps(ps->maintain()).has_value());
}

}  // namespace
}  // namespace kelto::test::ps
