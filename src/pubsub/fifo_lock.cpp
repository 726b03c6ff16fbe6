#include "pubsub/fifo_lock.hpp"

#include <asio/this_coro.hpp>

#include <algorithm>

#include "pubsub/waker.hpp"

namespace kelto::pubsub {

struct FifoLock::Waiter {
    explicit Waiter(const asio::any_io_executor& ex) : waker(std::make_shared<Waker>(ex)) {}
    std::shared_ptr<Waker> waker;
    bool granted = false;  // guarded by FifoLock::mutex_
};

// A place in line. Leaving the coroutine any way but with the lock in hand
// (cancelled, or unwound by an exception) gives the place up, and passes on
// a grant that arrived meanwhile.
struct FifoLock::Ticket {
    FifoLock* lock;
    std::shared_ptr<Waiter> waiter;
    bool taken = false;
    ~Ticket() {
        if (taken) return;
        bool pass_on = false;
        {
            std::lock_guard guard(lock->mutex_);
            if (waiter->granted) pass_on = true;
            else std::erase(lock->waiters_, waiter);
        }
        if (pass_on) lock->unlock();
    }
};

asio::awaitable<std::optional<FifoLock::Guard>> FifoLock::lock() {
    std::shared_ptr<Waiter> waiter;
    {
        std::lock_guard guard(mutex_);
        if (!held_ && waiters_.empty()) {
            held_ = true;
            co_return Guard(this);
        }
    }
    waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
    {
        std::lock_guard guard(mutex_);
        // Freed meanwhile, with nobody in line: take it now.
        if (!held_ && waiters_.empty()) {
            held_ = true;
            co_return Guard(this);
        }
        waiters_.push_back(waiter);
    }
    Ticket ticket{this, waiter};
    for (;;) {
        bool woke = co_await waiter->waker->wait();
        if (!woke) co_return std::nullopt;  // the ticket gives the place (or the grant) up
        std::lock_guard guard(mutex_);
        if (waiter->granted) {
            ticket.taken = true;
            co_return Guard(this);
        }
    }
}

std::optional<FifoLock::Guard> FifoLock::try_lock() {
    std::lock_guard guard(mutex_);
    if (held_ || !waiters_.empty()) return std::nullopt;
    held_ = true;
    return Guard(this);
}

void FifoLock::unlock() noexcept {
    std::shared_ptr<Waiter> next;
    {
        std::lock_guard guard(mutex_);
        if (waiters_.empty()) {
            held_ = false;
            return;
        }
        next = std::move(waiters_.front());
        waiters_.pop_front();
        next->granted = true;  // the lock stays held, handed straight over
    }
    next->waker->wake();
}

}  // namespace kelto::pubsub
