// The behaviour every PubSub must show, run against each implementation.
// An implementation joins with one line in its own test file:
//   INSTANTIATE_TEST_SUITE_P(Memory, PubSubConformance, ::testing::Values(memory_harness()),
//                            [](const auto& info) { return info.param.name; });
#pragma once

#include <gtest/gtest.h>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pubsub/pubsub.hpp"
#include "runtime/runtime.hpp"
#include "support/block_on.hpp"
#include "support/failed_with.hpp"
#include "support/pg_support.hpp"
#include "support/random_names.hpp"

namespace kelto::test::ps {

struct PubSubHarness {
    std::string name;
    // An implementation on the given namespace. Implementations made by one
    // harness share their database (when they have one).
    std::function<std::shared_ptr<PubSub>(std::string ns)> make;
    // True when payloads reach subscribers asynchronously (through a server):
    // the suite then waits for them instead of expecting them at once.
    bool remote = false;
    // On the test server: skipped when none is set.
    bool on_test_server = false;
};

inline void PrintTo(const PubSubHarness& h, std::ostream* os) { *os << h.name; }

// Every operation of the suites runs on a strand of the shared runtime, where
// the PostgreSQL implementation's sockets live.
template <class T>
T run_ps(asio::awaitable<T> op) {
    return ::kelto::test::run_on(asio::make_strand(Runtime::shared().executor()), std::move(op));
}

// One read with a time limit.
struct Read {
    enum class Kind { Payload, ErrorItem, End, Timeout } kind = Kind::Timeout;
    std::string payload;
    bool operator==(const Read&) const = default;
};

inline Read payload(std::string p) { return Read{Read::Kind::Payload, std::move(p)}; }
inline Read timed_out() { return Read{Read::Kind::Timeout, {}}; }
inline Read ended() { return Read{Read::Kind::End, {}}; }

inline void PrintTo(const Read& r, std::ostream* os) {
    static const char* kinds[] = {"payload", "error item", "end", "timeout"};
    *os << kinds[static_cast<int>(r.kind)];
    if (r.kind == Read::Kind::Payload) *os << " \"" << r.payload.substr(0, 40) << "\"";
}

inline asio::awaitable<Read> read_within(pubsub::SubscriptionStream* stream, std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto item = stream->next();
    auto timeout = timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    auto race = std::move(item) || std::move(timeout);
    auto got = co_await std::move(race);
    if (got.index() == 1) co_return timed_out();
    auto& next = std::get<0>(got);
    if (!next) co_return ended();
    if (!*next) co_return Read{Read::Kind::ErrorItem, next->error().display()};
    co_return payload(std::move(**next));
}

inline Read read_one(pubsub::SubscriptionStream& stream, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return run_ps(read_within(&stream, limit));
}

class PubSubConformance : public ConformanceSuite<PubSubHarness> {
public:
    std::shared_ptr<PubSub> make(std::string ns) const { return GetParam().make(std::move(ns)); }
    std::shared_ptr<PubSub> make_default() const { return make("ps" + random_namespace(9)); }
    bool remote() const { return GetParam().remote; }

    Status publish(PubSub& ps, std::string topic, std::string payload) const {
        return run_ps(ps.publish(std::move(topic), std::move(payload)));
    }
    pubsub::SubscriptionStream subscribe(PubSub& ps, std::string topic) const {
        auto s = run_ps(ps.subscribe(std::move(topic)));
        EXPECT_TRUE(s.has_value()) << s.error().display();
        if (!s) return pubsub::SubscriptionStream();
        return std::move(*s);
    }
    void publish_ok(PubSub& ps, const std::string& topic, const std::string& payload) const {
        auto st = publish(ps, topic, payload);
        ASSERT_TRUE(st.has_value()) << st.error().display();
    }
    // Nothing more is waiting (a remote implementation gets a moment to deliver).
    Read read_if_any(pubsub::SubscriptionStream& s) const {
        return read_one(s, remote() ? std::chrono::milliseconds(300) : std::chrono::milliseconds(20));
    }
};

}  // namespace kelto::test::ps
