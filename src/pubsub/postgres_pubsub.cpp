/*
 * Publishes through the shared pool with pg_notify and subscribes through one background listener
 * broker, which is started lazily. broker() hands callers a sender for the broker's request queue.
 * The first caller to find the slot empty opens the listening connection and starts the broker,
 * while later callers wait on a waker until finish_start fills or clears the slot. Subscribe and
 * inspect send a request carrying a reply slot and await its answer. close() marks the object
 * closed, closes the queue and waits on the gate for the broker to finish.
 */
#include "pubsub/postgres_pubsub.hpp"

#include <asio/this_coro.hpp>

#include <utility>

#include "common/keys.hpp"
#include "obs/observe.hpp"
#include "pg/pool.hpp"
#include "pg/row_reader.hpp"
#include "pubsub/pubsub_rules.hpp"
#include "runtime/waker.hpp"

namespace kelto {
namespace {

constexpr obs::Observer kObserver("keltolib::pubsub::postgres", Primitive::Pubsub);
constexpr const char* kNotify = "SELECT pg_notify($1, $2)";

Error broker_stopped() { return Error::unavailable("pubsub broker has stopped"); }
Error broker_dropped() { return Error::unavailable("pubsub broker dropped before acknowledging"); }

// Tells the broker, once the stream's receiver has left the buffer, that the
// channel may have no subscriber left. A broker already gone needs no word.
class ChannelRelease final : public pubsub::StreamReleaseGuard {
public:
    ChannelRelease(std::string channel, pubsub::BrokerSender sender)
        : channel_(std::move(channel)), sender_(std::move(sender)) {}
    // Runs when the stream is dropped. The send's result is discarded because a stopped broker has
    // nothing to release, and the broker itself checks that no receiver remains before it
    // unlistens.
    ~ChannelRelease() override { (void)sender_.send(pubsub::ReleaseRequest{std::move(channel_)}); }

private:
    std::string channel_;
    pubsub::BrokerSender sender_;
};

}  // namespace

// Held by the caller that starts the broker: whatever way its coroutine ends
// (failure, cancellation), the slot is left consistent and waiters wake.
struct PostgresPubSub::StartAttempt {
    PostgresPubSub* self;
    bool done = false;
    // Leaving without done set, such as through an early error co_return, calls finish_start with
    // nullopt. That clears starting_ and wakes the waiters so that one of them can try the start
    // again.
    ~StartAttempt() {
        if (!done) self->finish_start(std::nullopt, {});
    }
};

PostgresPubSub::PostgresPubSub(DatabaseConfig listener, std::string ns, std::shared_ptr<pg::Pool> pool,
                               pubsub::BrokerOptions options)
    : listener_(std::move(listener)), ns_(std::move(ns)), pool_(std::move(pool)), options_(options) {}

PostgresPubSub::~PostgresPubSub() = default;

Result<std::string> PostgresPubSub::channel(std::string_view topic) const { return pubsub::topic_channel(ns_, topic); }

// ---- publish ----

asio::awaitable<Status> PostgresPubSub::publish(std::string topic, std::string payload) {
    co_return co_await kObserver.run(
        "publish", {"pubsub.topic_hash", obs::hashed(topic)},
        {"pubsub.payload_bytes", static_cast<std::uint64_t>(payload.size())},
        [&](const obs::Span&) { return publish_unobserved(std::move(topic), std::move(payload)); });
}

asio::awaitable<Status> PostgresPubSub::publish_unobserved(std::string topic, std::string payload) {
    if (auto bad = pubsub::check_topic(topic)) co_return *bad;
    if (auto bad = pubsub::check_payload(payload)) co_return *bad;
    std::string name = listen_channel_name(namespaced_key(ns_, topic));
    // The channel name and payload go to pg_notify as bound parameters, never as SQL text, and
    // pg::done reduces the query result to a status.
    co_return pg::done(co_await pool_->query(kNotify, std::move(name), std::move(payload)));
}

// ---- subscribe ----

asio::awaitable<Result<pubsub::SubscriptionStream>> PostgresPubSub::subscribe(std::string topic) {
    auto name = pubsub::topic_channel(ns_, topic);
    if (!name) co_return std::move(name).error();
    auto sender = co_await broker();
    if (!sender) co_return std::move(sender).error();
    co_return co_await subscribe_with(std::move(*sender), std::move(*name));
}

asio::awaitable<Result<pubsub::SubscriptionStream>> PostgresPubSub::subscribe_with(pubsub::BrokerSender sender,
                                                                                   std::string channel) {
    auto [reply_to, reply] = pubsub::make_reply_slot<Result<pubsub::BroadcastReceiver>>();
    // A failed send means the queue no longer takes requests, and an empty reply means the broker
    // let the reply slot go unanswered.
    if (!sender.send(pubsub::SubscribeRequest{channel, std::move(reply_to)})) co_return broker_stopped();
    auto answer = co_await reply.receive();
    if (!answer) co_return broker_dropped();
    if (!*answer) co_return std::move(*answer).error();
    // The guard keeps the sender, so the release request reaches the same broker that granted this
    // receiver.
    auto guard = std::make_unique<ChannelRelease>(std::move(channel), std::move(sender));
    co_return pubsub::SubscriptionStream(std::move(**answer), std::move(guard));
}

asio::awaitable<Result<pubsub::ListenerSnapshot>> PostgresPubSub::inspect_listener() {
    auto sender = co_await broker();
    if (!sender) co_return std::move(sender).error();
    auto [reply_to, reply] = pubsub::make_reply_slot<Result<pubsub::ListenerSnapshot>>();
    if (!sender->send(pubsub::InspectRequest{std::move(reply_to)})) co_return broker_stopped();
    auto answer = co_await reply.receive();
    if (!answer) co_return broker_dropped();
    co_return std::move(*answer);
}

std::weak_ptr<const void> PostgresPubSub::broker_lifetime() const {
    std::lock_guard lock(mutex_);
    return broker_lifetime_;
}

// ---- the broker slot ----

asio::awaitable<Result<pubsub::BrokerSender>> PostgresPubSub::broker() {
    // Made once per call and reused on each loop turn, so a caller woken after a failed start can
    // queue again with the same waker.
    auto waiter = std::make_shared<Waker>(co_await asio::this_coro::executor);
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (closed_) co_return broker_stopped();
            if (broker_) co_return pubsub::BrokerSender(*broker_);
            // Only one caller at a time finds starting_ false and becomes the starter, and it
            // leaves the loop holding that role; every other caller parks on start_waiters_.
            if (!starting_) {
                starting_ = true;
                break;
            }
            start_waiters_.push_back(waiter);
        }
        // The starter's outcome: a running broker, or an empty slot to try again.
        if (!co_await waiter->wait()) co_return Error::cancelled();
    }

    StartAttempt attempt{this};
    auto settings = pg::mapped(pg::make_connect_settings(listener_.url, "", ""));
    if (!settings) co_return std::move(settings).error();
    // Bounds how long the client waits on LISTEN and UNLISTEN, falling back to the default when
    // the configured timeout is zero.
    settings->statement_timeout = pubsub::listener_statement_timeout(listener_);
    auto conn = pg::mapped(co_await pubsub::open_listener_connection(*settings));
    if (!conn) co_return std::move(conn).error();
    // Taken once the connection is open: a close that began meanwhile has
    // shut the gate, and the connection goes with this frame.
    auto running = running_.enter();
    if (!running) co_return broker_stopped();
    auto [sender, requests] = pubsub::make_broker_queue();
    auto lifetime = pubsub::start_listener_broker(std::move(*conn), std::move(*settings), std::move(requests),
                                                  std::move(running), options_);
    // Set before finish_start, so StartAttempt's destructor does not clear the slot a second time.
    attempt.done = true;
    finish_start(sender, std::move(lifetime));
    co_return std::move(sender);
}

void PostgresPubSub::finish_start(std::optional<pubsub::BrokerSender> sender, std::weak_ptr<const void> lifetime) {
    std::vector<std::shared_ptr<Waker>> waiters;
    {
        std::lock_guard lock(mutex_);
        if (sender) {
            // Started while a close was under way: that close waits for this
            // broker too, so it is told to end at once.
            if (closed_) sender->close_queue();
            else broker_.emplace(std::move(*sender));
            // Recorded even when the queue was just closed, so that broker_lifetime() still tracks
            // that broker's end.
            broker_lifetime_ = std::move(lifetime);
        }
        starting_ = false;
        // Waiters are woken after the lock is released; each one rechecks the slot, and if it is
        // still empty, one of them becomes the next starter.
        waiters.swap(start_waiters_);
    }
    for (auto& w : waiters) w->wake();
}

asio::awaitable<void> PostgresPubSub::close() {
    std::optional<pubsub::BrokerSender> broker;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        // Moved out under the lock, so later broker() calls see closed_ and no sender; the queue
        // itself is closed outside the lock.
        if (broker_) broker.emplace(std::move(*broker_));
        broker_.reset();
    }
    if (broker) broker->close_queue();
    co_await running_.close();
}

}  // namespace kelto
