// A one-shot reply: one side answers once, the other waits for the answer or
// learns that the answering side went away without one.
//
//   auto [tx, rx] = make_reply_slot<int>();
//   tx.send(7);                 // false when the waiting side has gone (the value is dropped)
//   auto got = co_await rx.receive();   // 7; nullopt when tx was dropped unanswered
//
// Each side may live on any thread; each is used by one task at a time.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/waker.hpp"

namespace kelto::pubsub {

namespace detail {
template <class T>
struct ReplyCore {
    std::mutex mutex;
    std::optional<T> value;
    bool answered = false;
    bool sender_gone = false;
    bool receiver_gone = false;
    std::shared_ptr<Waker> waiter;
};
}  // namespace detail

template <class T>
class ReplySender {
public:
    explicit ReplySender(std::shared_ptr<detail::ReplyCore<T>> core) : core_(std::move(core)) {}
    ReplySender(ReplySender&&) noexcept = default;
    ReplySender& operator=(ReplySender&&) = delete;
    ~ReplySender() {
        if (!core_) return;
        std::shared_ptr<Waker> w;
        {
            std::lock_guard lock(core_->mutex);
            core_->sender_gone = true;
            w = std::move(core_->waiter);
        }
        if (w) w->wake();
    }

    // Delivers the answer; false when nobody waits for it any more (the
    // value is then released here). Call once.
    bool send(T value) {
        std::shared_ptr<Waker> w;
        {
            std::lock_guard lock(core_->mutex);
            if (core_->receiver_gone || core_->answered) return false;
            core_->value.emplace(std::move(value));
            core_->answered = true;
            w = std::move(core_->waiter);
        }
        if (w) w->wake();
        return true;
    }

private:
    std::shared_ptr<detail::ReplyCore<T>> core_;
};

template <class T>
class ReplyReceiver {
public:
    explicit ReplyReceiver(std::shared_ptr<detail::ReplyCore<T>> core) : core_(std::move(core)) {}
    ReplyReceiver(ReplyReceiver&&) noexcept = default;
    ReplyReceiver& operator=(ReplyReceiver&&) = delete;
    ~ReplyReceiver() {
        if (!core_) return;
        std::optional<T> unread;  // released outside the lock
        std::lock_guard lock(core_->mutex);
        core_->receiver_gone = true;
        unread = std::move(core_->value);
        core_->value.reset();
    }

    // The answer, or nullopt when the sender went away without one (or the
    // wait was cancelled). Call once.
    asio::awaitable<std::optional<T>> receive() {
        auto waker = std::make_shared<Waker>(co_await asio::this_coro::executor);
        for (;;) {
            {
                std::lock_guard lock(core_->mutex);
                if (core_->answered) {
                    std::optional<T> out = std::move(core_->value);
                    core_->value.reset();
                    co_return out;
                }
                if (core_->sender_gone) co_return std::nullopt;
                core_->waiter = waker;
            }
            if (!co_await waker->wait()) co_return std::nullopt;
        }
    }

private:
    std::shared_ptr<detail::ReplyCore<T>> core_;
};

template <class T>
std::pair<ReplySender<T>, ReplyReceiver<T>> make_reply_slot() {
    auto core = std::make_shared<detail::ReplyCore<T>>();
    return {ReplySender<T>(core), ReplyReceiver<T>(core)};
}

}  // namespace kelto::pubsub
