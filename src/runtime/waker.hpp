// A wake-up call for one waiting coroutine, sent from any thread: the one
// way this library parks a coroutine until another thread says go. A wake
// sent while nobody waits is kept (one at most), so a waiter that checks its
// condition, then waits, never misses a wake sent in between. Waits may wake
// without cause: callers re-check their condition after every wake (a waiter
// woken once for good, like a parked call given its outcome, just reads it).
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>

namespace kelto {

class Waker {
public:
    // Wakes are delivered on `ex` (the waiter's executor).
    explicit Waker(const asio::any_io_executor& ex);
    Waker(const Waker&) = delete;
    Waker& operator=(const Waker&) = delete;

    // Wakes the waiter, now or at its next wait. Never blocks, never runs the
    // waiter inline; thread-safe.
    void wake() noexcept;
    // Waits for a wake. False when the wait was cancelled (through the
    // awaiting coroutine's cancellation slot). One waiter at a time; after a
    // cancelled wait the waker takes no more wakes (Asio 1.22's channels stop
    // accepting sends after a cancelled receive), so a waiter that may be
    // cancelled and wait again needs a fresh one.
    asio::awaitable<bool> wait();

private:
    // The int is unused: Asio 1.22 cannot build a channel of void(error_code) alone.
    asio::experimental::concurrent_channel<void(asio::error_code, int)> channel_;
};

}  // namespace kelto
