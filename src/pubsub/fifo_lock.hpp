// An asynchronous lock granted in the order it was asked for: an
// AsyncSemaphore of one permit. Waiting holds no thread; a waiter cancelled
// through its coroutine's cancellation slot leaves the line (or passes on a
// grant it had just received).
//
//   auto held = co_await lock.lock();   // nullopt when cancelled while waiting
//   if (!held) co_return;
//   ...                                 // released when `held` goes
//
// Thread-safety: lock() and the guards may be used from any thread. The lock
// must outlive its guards and waiters.
#pragma once

#include <asio/awaitable.hpp>

#include <optional>

#include "runtime/async_semaphore.hpp"

namespace kelto::pubsub {

class FifoLock {
public:
    using Guard = AsyncSemaphore::Permit;

    FifoLock() = default;
    FifoLock(const FifoLock&) = delete;
    FifoLock& operator=(const FifoLock&) = delete;

    // Waits for the lock behind everyone who asked before. nullopt when the
    // wait was cancelled; nothing is held then.
    asio::awaitable<std::optional<Guard>> lock();
    // The lock now when it is free and nobody waits for it; else nullopt.
    std::optional<Guard> try_lock() {
        if (auto held = turn_.try_acquire()) return held;
        return std::nullopt;
    }

private:
    AsyncSemaphore turn_{1};
};

}  // namespace kelto::pubsub
