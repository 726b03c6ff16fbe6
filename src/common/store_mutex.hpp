// The lock of an in-memory store: a plain mutual-exclusion lock that knows
// whether anyone waits for it, so that a long pass over the store (a sweep)
// can work in slices and let the callers it held up go first between two.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>

namespace kelto {

// BasicLockable; thread-safe. An uncontended lock() costs what std::mutex's
// does; only a thread that has to wait touches the count of waiters.
class StoreMutex {
public:
    void lock() {
        if (mutex_.try_lock()) return;
        waiting_.fetch_add(1, std::memory_order_relaxed);
        // Every hold is short (one operation, or one slice of a pass): a
        // waiter that sleeps at once pays a wake-up, which takes milliseconds
        // on a loaded machine, to save itself microseconds. It yields rather
        // than spins, so that a holder sharing its processor gets to finish.
        const auto until = std::chrono::steady_clock::now() + kPatience;
        bool held = false;
        while (!(held = mutex_.try_lock()) && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        if (!held) mutex_.lock();
        waiting_.fetch_sub(1, std::memory_order_relaxed);
    }
    bool try_lock() { return mutex_.try_lock(); }
    void unlock() { mutex_.unlock(); }

    // Called without the lock, between two slices of a pass. The lock is not
    // fair: a pass that let go and took it straight back would win again and
    // again while a woken waiter is still getting a processor. This returns
    // once nobody waits, or after `bound`, so that callers that keep coming
    // cannot stop the pass either.
    void give_way(std::chrono::microseconds bound = std::chrono::microseconds(2000)) const {
        if (waiting_.load(std::memory_order_relaxed) == 0) return;
        const auto until = std::chrono::steady_clock::now() + bound;
        while (waiting_.load(std::memory_order_relaxed) != 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
    }

private:
    static constexpr std::chrono::microseconds kPatience{200};

    std::mutex mutex_;
    std::atomic<std::uint32_t> waiting_{0};
};

}  // namespace kelto
