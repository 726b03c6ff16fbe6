// An asynchronous lock granted in the order it was asked for. Waiting holds
// no thread; a waiter cancelled through its coroutine's cancellation slot
// leaves the line (or passes on a grant it had just received).
//
//   auto held = co_await lock.lock();   // nullopt when cancelled while waiting
//   if (!held) co_return;
//   ...                                 // released when `held` goes
//
// Thread-safety: lock() and the guards may be used from any thread. The lock
// must outlive its guards and waiters.
#pragma once

#include <asio/awaitable.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace kelto::pubsub {

class Waker;

class FifoLock {
public:
    class Guard {
    public:
        Guard(Guard&& other) noexcept : lock_(other.lock_) { other.lock_ = nullptr; }
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (lock_) lock_->unlock();
        }

    private:
        friend class FifoLock;
        explicit Guard(FifoLock* lock) noexcept : lock_(lock) {}
        FifoLock* lock_;
    };

    FifoLock() = default;
    FifoLock(const FifoLock&) = delete;
    FifoLock& operator=(const FifoLock&) = delete;

    // Waits for the lock behind everyone who asked before. nullopt when the
    // wait was cancelled; nothing is held then.
    asio::awaitable<std::optional<Guard>> lock();
    // The lock now when it is free and nobody waits for it; else nullopt.
    std::optional<Guard> try_lock();

private:
    struct Waiter;
    struct Ticket;
    void unlock() noexcept;

    std::mutex mutex_;
    bool held_ = false;
    std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace kelto::pubsub
