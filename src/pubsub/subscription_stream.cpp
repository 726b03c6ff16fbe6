/*
 * Wraps a broadcast receiver as a subscription stream: poll reads without waiting, arm registers a
 * waker, and next loops over poll, arm and wait until it gets an item, the end or a cancellation.
 * An empty receiver stands for an ended stream, so a moved-from or finished stream reports the end
 * on every read, and release always drops the receiver before the guard.
 */
#include "pubsub/subscription_stream.hpp"

#include <asio/this_coro.hpp>

#include <utility>

#include "runtime/waker.hpp"

namespace kelto::pubsub {

SubscriptionStream::SubscriptionStream(BroadcastReceiver receiver, std::unique_ptr<StreamReleaseGuard> guard)
    : guard_(std::move(guard)), receiver_(std::move(receiver)) {}

// The moved-from stream is left with no receiver and no guard, so its destructor releases nothing
// and it reads as ended.
SubscriptionStream::SubscriptionStream(SubscriptionStream&& other) noexcept
    : guard_(std::move(other.guard_)), receiver_(std::exchange(other.receiver_, std::nullopt)) {}

SubscriptionStream& SubscriptionStream::operator=(SubscriptionStream&& other) noexcept {
    if (this != &other) {
        // This stream's own receiver and guard go first, so its guard runs before the other's is
        // taken over.
        release();
        guard_ = std::move(other.guard_);
        receiver_ = std::exchange(other.receiver_, std::nullopt);
    }
    return *this;
}

SubscriptionStream::~SubscriptionStream() { release(); }

void SubscriptionStream::release() noexcept {
    receiver_.reset();  // leave the buffer first, so the guard's listener sees no receiver
    guard_.reset();
}

SubscriptionStream::Polled SubscriptionStream::poll() {
    Polled out;
    if (!receiver_) {
        out.state = State::Ended;
        return out;
    }
    auto got = receiver_->poll();
    switch (got.state) {
        case BroadcastReceiver::State::Item:
            out.state = State::Item;
            out.item.emplace(std::move(got.payload));
            break;
        case BroadcastReceiver::State::Ended:
            // Finished: let go of the buffer now; nothing will be read again.
            release();
            out.state = State::Ended;
            break;
        case BroadcastReceiver::State::Pending:
            break;
    }
    return out;
}

void SubscriptionStream::arm(std::shared_ptr<Waker> waker) {
    if (!receiver_) {
        waker->wake();
        return;
    }
    receiver_->arm(std::move(waker));
}

asio::awaitable<std::optional<SubscriptionStream::Item>> SubscriptionStream::next() {
    std::shared_ptr<Waker> waker;
    for (;;) {
        auto got = poll();
        if (got.state == State::Item) co_return std::move(got.item);
        if (got.state == State::Ended) co_return std::nullopt;
        // One waker is made per call and reused on every turn; arm wakes it at once if an item
        // arrived after the Pending poll, so none is missed.
        if (!waker) waker = std::make_shared<Waker>(co_await asio::this_coro::executor);
        arm(waker);
        if (!co_await waker->wait()) co_return std::nullopt;  // cancelled
    }
}

}  // namespace kelto::pubsub
