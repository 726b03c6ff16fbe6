// Publish/subscribe within one process: a registry of channel buffers behind
// one lock. Payloads reach the subscribers of this instance and nothing else.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <unordered_map>

#include "common/seeded_hash.hpp"
#include "common/store_mutex.hpp"
#include "common/sweep_slices.hpp"
#include "pubsub/broadcast.hpp"
#include "pubsub/pubsub.hpp"

namespace kelto {

// Operations complete without suspending; the lock is held only for the
// registry work of one operation. Thread-safe; records no spans or metrics.
class MemoryPubSub final : public PubSub {
public:
    explicit MemoryPubSub(std::string ns);

    std::string_view provider() const noexcept override { return "memory"; }
    std::string_view caveats() const noexcept override { return "in-process, no cross-process delivery"; }
    bool completes_inline() const noexcept override { return true; }
    // Removes every channel no subscriber is left on, a slice of the registry
    // at a time. Never fails.
    asio::awaitable<Status> maintain() override;

    Result<std::string> channel(std::string_view topic) const override;
    // Fails only with the topic and payload rules; a topic nobody listens to
    // is a success.
    asio::awaitable<Status> publish(std::string topic, std::string payload) override;
    // Fails only with the topic rules.
    asio::awaitable<Result<pubsub::SubscriptionStream>> subscribe(std::string topic) override;

    // Channels in the registry (subscribed, or left since the last publish
    // or maintain). Thread-safe.
    std::size_t channel_count() const;
    // Tests: channels one slice of maintain looks at, and a hook it runs
    // between two slices without the lock. Call before any maintain.
    void slice_sweeps(std::size_t size, std::function<void()> between) { slices_.set(size, std::move(between)); }

private:
    Status publish_now(const std::string& topic, std::string payload);
    Result<pubsub::SubscriptionStream> subscribe_now(const std::string& topic);

    std::string ns_;
    mutable StoreMutex mutex_;
    // Keyed per instance: callers choose the topics.
    std::unordered_map<std::string, pubsub::BroadcastSender, SeededHash> channels_;
    SweepSlices slices_;
};

}  // namespace kelto
