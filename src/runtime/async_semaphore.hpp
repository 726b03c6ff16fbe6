// A counting semaphore for coroutines: permits are handed out in the order
// they were asked for, and waiting holds no thread. The pool's connection
// slots, the password hasher's cap and the subscription's read lock (one
// permit) all wait in line here.
//
//   auto permit = sem.try_acquire();                      // never waits
//   if (!permit) {
//       auto got = co_await sem.acquire(deadline);        // Cancelled, TimedOut or Closed
//       if (!got) co_return ...;
//       permit = std::move(*got);
//   }
//   ...                                                   // released when `permit` goes
//
// However a wait ends, no permit is lost or taken twice: a waiter cancelled
// (through its coroutine's cancellation slot), timed out, or whose frame is
// destroyed mid-wait leaves the line; a permit handed to it as it was being
// cancelled goes on to the next in line. A permit that arrives together with
// the time-out is kept.
//
// Thread-safety: every member, and Permit, may be used from any thread. The
// semaphore must outlive its permits and its waiters.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace kelto {

// Why an acquire ended without a permit.
enum class AcquireFailure : std::uint8_t { Cancelled, TimedOut, Closed };

std::string describe_error(AcquireFailure failure);

class AsyncSemaphore {
    struct Waiter;
    struct Parked;

public:
    using Clock = std::chrono::steady_clock;

    // One permit held; given back on release() or destruction. Move-only.
    class Permit {
    public:
        Permit() noexcept = default;
        Permit(Permit&& other) noexcept : sem_(std::exchange(other.sem_, nullptr)) {}
        Permit& operator=(Permit&& other) noexcept {
            if (this != &other) {
                release();
                sem_ = std::exchange(other.sem_, nullptr);
            }
            return *this;
        }
        Permit(const Permit&) = delete;
        Permit& operator=(const Permit&) = delete;
        ~Permit() { release(); }

        // Gives the permit to the first in line, or back to the count. May
        // resume that waiter inline when it runs on this thread's executor,
        // so call it holding no lock the waiter may take. Idempotent.
        void release() noexcept;
        bool held() const noexcept { return sem_ != nullptr; }
        explicit operator bool() const noexcept { return held(); }

    private:
        friend class AsyncSemaphore;
        explicit Permit(AsyncSemaphore* sem) noexcept : sem_(sem) {}
        AsyncSemaphore* sem_ = nullptr;
    };

    // Waiters granted a permit by resize(), woken when this object goes: a
    // caller that resizes under a lock of its own declares it before that
    // lock, so nobody is resumed while the lock is held.
    class Wakeups {
    public:
        Wakeups() = default;
        Wakeups(const Wakeups&) = delete;
        Wakeups& operator=(const Wakeups&) = delete;
        ~Wakeups();

    private:
        friend class AsyncSemaphore;
        std::vector<std::shared_ptr<Waiter>> woken_;
    };

    explicit AsyncSemaphore(std::size_t permits);
    ~AsyncSemaphore();
    AsyncSemaphore(const AsyncSemaphore&) = delete;
    AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

    // A permit now if one is free and nobody is waiting for one; else an
    // empty Permit. Never waits, never allocates.
    Permit try_acquire() noexcept;

    // Waits in line for a permit, at most until `deadline` (max: no limit).
    // Fails with Cancelled when the caller's cancellation slot fires first
    // (or had fired before the call, if it has to wait), TimedOut at the
    // deadline, Closed once close() was called. Allocates only when it has
    // to wait.
    asio::awaitable<Result<Permit, AcquireFailure>> acquire(Clock::time_point deadline = Clock::time_point::max());

    // Sets the number of permits. More: the new ones go to the first in
    // line. Fewer: free permits are withdrawn first, then permits as they
    // are released, until the count is down to the new total.
    void resize(std::size_t permits, Wakeups& wakeups) noexcept;
    void resize(std::size_t permits) noexcept;

    // Fails every waiter and every later acquire with Closed; try_acquire
    // then finds nothing. Permits out may still be released. Idempotent.
    void close() noexcept;

    std::size_t capacity() const;
    // Permits free right now (a snapshot).
    std::size_t available() const;
    // Callers waiting in line right now (a snapshot).
    std::size_t waiting() const;

private:
    void release_one() noexcept;
    void grant_locked(std::vector<std::shared_ptr<Waiter>>& woken);

    mutable std::mutex mutex_;
    std::size_t capacity_;                        // guarded by mutex_
    std::ptrdiff_t free_;                         // guarded by mutex_; below zero while a shrink is still owed
    bool closed_ = false;                         // guarded by mutex_
    std::list<std::shared_ptr<Waiter>> waiters_;  // guarded by mutex_, oldest first
};

}  // namespace kelto
