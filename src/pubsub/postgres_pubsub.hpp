// Publish/subscribe on PostgreSQL LISTEN/NOTIFY, across every process that
// uses the same database. Publishing is one pg_notify on the pool;
// subscribing goes through the listener broker (listener_broker.hpp), started
// by the first subscription, which owns one listening connection whatever the
// number of subscriptions. Delivery is at most once: payloads sent while the
// broker reconnects are lost.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/database_config.hpp"
#include "pubsub/broker_requests.hpp"
#include "pubsub/listener_broker.hpp"
#include "pubsub/pubsub.hpp"
#include "runtime/gate.hpp"

namespace kelto::pg {
class Pool;
}

namespace kelto {

class Waker;

// Thread-safe. Built without I/O; the broker starts with the first subscribe.
class PostgresPubSub final : public PubSub {
public:
    // `listener` names the database to LISTEN on (only its URL is used);
    // `pool` carries the NOTIFYs.
    PostgresPubSub(DatabaseConfig listener, std::string ns, std::shared_ptr<pg::Pool> pool,
                   pubsub::BrokerOptions options = {});
    ~PostgresPubSub() override;

    std::string_view provider() const noexcept override { return "postgres"; }
    std::string_view caveats() const noexcept override { return "at-most-once, non-durable"; }

    Result<std::string> channel(std::string_view topic) const override;
    // Fails with the topic and payload rules or a mapped database error.
    asio::awaitable<Status> publish(std::string topic, std::string payload) override;
    // Fails with the topic rules; a mapped database error when the listening
    // connection cannot be opened (the next subscribe tries again) or the
    // LISTEN fails; Unavailable "pubsub broker has stopped" / "pubsub broker
    // dropped before acknowledging" when the broker is gone. While the broker
    // reconnects, a topic it already listens on is joined at once and a new
    // one fails as the broker's next attempt to connect does (Unavailable
    // for a server down or out of reach).
    asio::awaitable<Result<pubsub::SubscriptionStream>> subscribe(std::string topic) override;

    // Closes the listener: later subscribes fail with Unavailable "pubsub
    // broker has stopped", the broker task is told to end (every stream then
    // ends once it has read what it holds) and this waits until it has ended
    // and released its connection. Idempotent; thread-safe. Without it, the
    // task lives until the backend and its last subscription are released.
    asio::awaitable<void> close() override;

    // For tests and diagnostics: the listening connection as the server sees
    // it (starts the broker when it is not running). Fails as subscribe.
    asio::awaitable<Result<pubsub::ListenerSnapshot>> inspect_listener();
    // For tests: expires once the broker task has ended and released its
    // connection; empty before the first subscribe.
    std::weak_ptr<const void> broker_lifetime() const;

private:
    // The broker's queue, starting the broker on first use. One caller starts
    // it while concurrent callers wait for the outcome; a failure leaves the
    // slot empty for the next caller.
    asio::awaitable<Result<pubsub::BrokerSender>> broker();
    asio::awaitable<Status> publish_unobserved(std::string topic, std::string payload);
    asio::awaitable<Result<pubsub::SubscriptionStream>> subscribe_with(pubsub::BrokerSender sender,
                                                                       std::string channel);
    void finish_start(std::optional<pubsub::BrokerSender> sender, std::weak_ptr<const void> lifetime);

    struct StartAttempt;

    const DatabaseConfig listener_;
    const std::string ns_;
    const std::shared_ptr<pg::Pool> pool_;
    const pubsub::BrokerOptions options_;

    mutable std::mutex mutex_;
    std::optional<pubsub::BrokerSender> broker_;  // set once, cleared by close
    std::weak_ptr<const void> broker_lifetime_;
    bool starting_ = false;
    bool closed_ = false;
    // Held by the broker task while it runs: close waits for it.
    Gate running_;
    std::vector<std::shared_ptr<Waker>> start_waiters_;
};

}  // namespace kelto
