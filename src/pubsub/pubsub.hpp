// Publish/subscribe: short text payloads on named topics, delivered at most
// once to every subscription registered when they are published; nothing is
// stored.
#pragma once

#include <asio/awaitable.hpp>

#include <string>
#include <string_view>

#include "backend/backend.hpp"
#include "common/error.hpp"
#include "pubsub/subscription_stream.hpp"

namespace kelto {

// Implementations give the same results, limits and error texts for the same
// input, and are safe to call concurrently from any runtime thread.
class PubSub : public Backend {
public:
    Primitive primitive() const noexcept override { return Primitive::Pubsub; }
    bool durable() const noexcept override { return false; }

    // The LISTEN/NOTIFY channel the topic maps to under this implementation's
    // namespace. No I/O. Fails with the topic errors of the pub/sub rules.
    virtual Result<std::string> channel(std::string_view topic) const = 0;
    // Hands `payload` to every current subscriber of `topic`; does not wait
    // for them and reports no count. Fails with the topic and payload errors
    // of the pub/sub rules, or (PostgreSQL) a mapped database error.
    virtual asio::awaitable<Status> publish(std::string topic, std::string payload) = 0;
    // Registers a subscriber: once this completes, every payload published
    // on the topic reaches the returned stream. Fails with the topic errors,
    // or (PostgreSQL) Unavailable / a mapped database error when the
    // listener cannot be reached.
    virtual asio::awaitable<Result<pubsub::SubscriptionStream>> subscribe(std::string topic) = 0;
};

template <>
inline constexpr Primitive primitive_of<PubSub> = Primitive::Pubsub;

}  // namespace kelto
