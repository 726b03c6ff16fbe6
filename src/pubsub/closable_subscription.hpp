// A subscription stream that any number of readers share and that can be
// closed while they wait: what the Python `Subscription` object holds.
//
// Readers are served one at a time, in the order they asked. close() marks
// the subscription closed for good, wakes every reader, then releases the
// stream: a reader that was waiting when it was closed ends with Closed; one
// that starts afterwards ends with Ended. No reader goes on waiting for a
// payload once close() has been called, so close() never waits for one.
//
// Thread-safety: next() and close() may run concurrently from any thread.
// Hold it through a shared_ptr that every running operation shares.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <variant>

#include "common/error.hpp"
#include "pubsub/fifo_lock.hpp"
#include "pubsub/subscription_stream.hpp"

namespace kelto::pubsub {

class Waker;

enum class StreamEnd {
    Ended,   // the stream ran out (its topic's buffer closed), or it was closed before this read began
    Closed,  // closed while this read was waiting
};

class ClosableSubscription {
public:
    // A payload, an Error item of the stream, or the end of this read.
    using Next = std::variant<std::string, Error, StreamEnd>;

    explicit ClosableSubscription(SubscriptionStream stream);

    // The next item. When an item and a close are both at hand, either may
    // win, with equal odds. A cancelled read (through the awaiting
    // coroutine's cancellation slot) leaves its place in line and takes no
    // item; its result is then meaningless.
    asio::awaitable<Next> next();
    // Closes for good and releases the stream once the readers ahead have
    // left. Idempotent; never fails.
    asio::awaitable<void> close();

private:
    class Observer;

    std::mutex mutex_;  // guards closed_ and observers_
    bool closed_ = false;
    std::uint64_t next_observer_ = 0;
    std::unordered_map<std::uint64_t, std::shared_ptr<Waker>> observers_;

    FifoLock lock_;
    SubscriptionStream stream_;  // read and replaced only under lock_
};

}  // namespace kelto::pubsub
