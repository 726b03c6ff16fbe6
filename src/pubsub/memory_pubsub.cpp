/*
 * Serves publish and subscribe from an in-memory registry that maps namespaced channel names to
 * broadcast senders, all under one mutex. The coroutine entry points just return what their
 * synchronous helpers return, so nothing suspends. A publish sends only to a channel already in
 * the registry, and a send that fails moves that sender out and erases its entry. Subscribing
 * creates a channel's buffer on first use, and maintain removes channels that have no receiver
 * left.
 */
#include "pubsub/memory_pubsub.hpp"

#include <utility>
#include <vector>

#include "common/keys.hpp"
#include "pubsub/pubsub_rules.hpp"

namespace kelto {

MemoryPubSub::MemoryPubSub(std::string ns) : ns_(std::move(ns)) {}

Result<std::string> MemoryPubSub::channel(std::string_view topic) const { return pubsub::topic_channel(ns_, topic); }

asio::awaitable<Status> MemoryPubSub::publish(std::string topic, std::string payload) {
    co_return publish_now(topic, std::move(payload));
}

Status MemoryPubSub::publish_now(const std::string& topic, std::string payload) {
    if (auto bad = pubsub::check_topic(topic)) return *bad;
    if (auto bad = pubsub::check_payload(payload)) return *bad;
    const std::string name = listen_channel_name(namespaced_key(ns_, topic));
    // Declared before the lock_guard's scope, so it is destroyed at function exit after the mutex
    // is released, and the removed sender closes outside the lock.
    std::optional<pubsub::BroadcastSender> orphan;  // closed outside the lock
    {
        std::lock_guard lock(mutex_);
        auto it = channels_.find(name);
        if (it != channels_.end() && !it->second.send(std::move(payload))) {
            orphan.emplace(std::move(it->second));
            channels_.erase(it);
        }
    }
    return ok();
}

asio::awaitable<Result<pubsub::SubscriptionStream>> MemoryPubSub::subscribe(std::string topic) {
    co_return subscribe_now(topic);
}

Result<pubsub::SubscriptionStream> MemoryPubSub::subscribe_now(const std::string& topic) {
    auto name = pubsub::topic_channel(ns_, topic);
    if (!name) return std::move(name).error();
    std::lock_guard lock(mutex_);
    // try_emplace builds the buffer only for a new channel, so a second subscriber to the same
    // topic gets a receiver on the existing sender.
    auto it = channels_.try_emplace(std::move(*name), pubsub::kBufferCapacity).first;
    return pubsub::SubscriptionStream(it->second.subscribe());
}

asio::awaitable<Status> MemoryPubSub::maintain() {
    // Idle senders are closed outside the lock, as the slices free what they remove.
    sweep_in_slices(mutex_, slices_, channels_, [](const auto& entry) { return entry.second.receiver_count() == 0; });
    co_return ok();
}

std::size_t MemoryPubSub::channel_count() const {
    std::lock_guard lock(mutex_);
    return channels_.size();
}

}  // namespace kelto
