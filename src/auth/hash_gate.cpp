#include "auth/hash_gate.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>

namespace kelto::auth {

// One parked acquire(). The channel only wakes it; `granted` (under the gate's
// mutex) says whether a slot was handed over. A fresh channel per waiter also
// keeps us clear of Asio 1.22's channels, which stop accepting sends after a
// cancelled receive.
struct HashGate::Waiter {
    explicit Waiter(const asio::any_io_executor& ex) : wake(ex, 1) {}
    // The int carries nothing; a bare void(error_code) channel does not compile on Asio 1.22.
    asio::experimental::concurrent_channel<void(asio::error_code, int)> wake;
    bool granted = false;
    std::list<std::shared_ptr<Waiter>>::iterator pos;
};

void HashGate::Slot::release() noexcept {
    if (auto* g = std::exchange(gate_, nullptr)) g->give_back();
}

HashGate::HashGate(std::size_t slots) : capacity_(std::max<std::size_t>(slots, 1)), free_(capacity_) {}

HashGate::~HashGate() = default;

std::size_t HashGate::available() const {
    std::lock_guard lock(mutex_);
    return free_;
}

// Settles a parked waiter whose coroutine ends without settling it itself
// (its frame destroyed while suspended): a slot already handed over goes
// back, a waiter still queued leaves the queue.
struct HashGate::Parked {
    HashGate& gate;
    std::shared_ptr<Waiter> waiter;
    bool settled = false;
    ~Parked() {
        if (settled) return;
        bool owned;
        {
            std::lock_guard lock(gate.mutex_);
            owned = waiter->granted;
            if (!owned) gate.waiters_.erase(waiter->pos);
        }
        if (owned) gate.give_back();
    }
};

asio::awaitable<Result<HashGate::Slot>> HashGate::acquire() {
    auto executor = co_await asio::this_coro::executor;
    Parked parked{*this, nullptr};
    {
        std::lock_guard lock(mutex_);
        if (free_ > 0 && waiters_.empty()) {
            --free_;
            parked.settled = true;
            co_return Slot(this);
        }
        parked.waiter = std::make_shared<Waiter>(executor);
        parked.waiter->pos = waiters_.insert(waiters_.end(), parked.waiter);
    }
    // Woken by give_back or by the caller's cancellation; `granted` decides.
    auto [ec, unused] =
        co_await parked.waiter->wake.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    (void)ec;
    (void)unused;
    std::lock_guard lock(mutex_);
    parked.settled = true;
    if (parked.waiter->granted) co_return Slot(this);  // handed over, even if a cancellation raced it
    waiters_.erase(parked.waiter->pos);
    co_return Error::unavailable("cancelled while waiting for a hashing slot");
}

void HashGate::give_back() noexcept {
    std::shared_ptr<Waiter> next;
    {
        std::lock_guard lock(mutex_);
        if (waiters_.empty()) {
            ++free_;
            return;
        }
        next = std::move(waiters_.front());
        waiters_.pop_front();
        next->granted = true;
    }
    // May find the receive already cancelled; `granted` is what counts.
    next->wake.try_send(asio::error_code{}, 0);
}

}  // namespace kelto::auth
