// What a PubSub subscription hands its holder: the payloads published on one
// topic after the subscription was registered, in the order the
// implementation received them, until the topic's buffer closes.
//
//   auto stream = co_await pubsub->subscribe("orders");
//   while (auto item = co_await stream->next()) {   // nullopt: the stream ended
//       if (*item) handle(**item);                   // payload bytes (items may also be an Error)
//   }
//
// Releasing the stream leaves the topic's buffer at once. A stream is used
// by one task at a time; it may be moved between threads.
#pragma once

#include <asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "pubsub/broadcast.hpp"

namespace kelto {
class Waker;
}

namespace kelto::pubsub {

// Runs when a stream is released, after its receiver has left the buffer
// (the PostgreSQL implementation tells its listener the channel may be idle).
class StreamReleaseGuard {
public:
    virtual ~StreamReleaseGuard() = default;
};

class SubscriptionStream {
public:
    using Item = Result<std::string>;  // payload bytes, or an Error
    enum class State { Item, Ended, Pending };
    struct Polled {
        State state = State::Pending;
        std::optional<Item> item;  // for Item
    };

    // An ended stream: every read reports the end.
    SubscriptionStream() = default;
    explicit SubscriptionStream(BroadcastReceiver receiver, std::unique_ptr<StreamReleaseGuard> guard = nullptr);
    SubscriptionStream(SubscriptionStream&& other) noexcept;
    SubscriptionStream& operator=(SubscriptionStream&& other) noexcept;
    ~SubscriptionStream();

    // Without waiting: the next item, the end, or nothing yet. Once the end
    // has been seen the buffer is not read again.
    Polled poll();
    // Has `waker` woken when poll may give something new; at once when it
    // already would.
    void arm(std::shared_ptr<Waker> waker);
    // Waits for the next item; nullopt at the end. Cancellable through the
    // awaiting coroutine's cancellation slot without losing an item.
    asio::awaitable<std::optional<Item>> next();

private:
    void release() noexcept;

    // Declared before the receiver so that it is released after it.
    std::unique_ptr<StreamReleaseGuard> guard_;
    std::optional<BroadcastReceiver> receiver_;
};

}  // namespace kelto::pubsub
