// A counting gate for memory-hard work: at most N holders at once, waiting
// without blocking a thread. The count and the queue of waiters live under
// one mutex; a waiter is woken through its own one-shot channel, and the
// `granted` flag (not the wake-up) decides whether it owns a slot, so a
// waiter cancelled at any moment either owns its slot (and returns it
// through Slot) or was never given one: no path leaks a slot.
#pragma once

#include <asio/awaitable.hpp>

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

#include "common/error.hpp"

namespace kelto::auth {

class HashGate {
public:
    // One slot held; returned on release() or destruction. Move-only.
    class Slot {
    public:
        Slot() = default;
        Slot(Slot&& o) noexcept : gate_(std::exchange(o.gate_, nullptr)) {}
        Slot& operator=(Slot&& o) noexcept {
            if (this != &o) {
                release();
                gate_ = std::exchange(o.gate_, nullptr);
            }
            return *this;
        }
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        ~Slot() { release(); }
        // Thread-safe with respect to other slots; idempotent.
        void release() noexcept;
        bool held() const noexcept { return gate_ != nullptr; }

    private:
        friend class HashGate;
        explicit Slot(HashGate* gate) : gate_(gate) {}
        HashGate* gate_ = nullptr;
    };

    // `slots` is at least 1. The gate must outlive every Slot it hands out.
    explicit HashGate(std::size_t slots);
    ~HashGate();
    HashGate(const HashGate&) = delete;
    HashGate& operator=(const HashGate&) = delete;

    // Waits (first come, first served) for a free slot. Fails with
    // Unavailable "cancelled while waiting for a hashing slot" when the
    // caller's cancellation slot fires first. Thread-safe.
    asio::awaitable<Result<Slot>> acquire();

    std::size_t capacity() const noexcept { return capacity_; }
    // Slots not held right now (a snapshot). Thread-safe.
    std::size_t available() const;

private:
    struct Waiter;
    struct Parked;
    void give_back() noexcept;

    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::size_t free_;                            // guarded by mutex_
    std::list<std::shared_ptr<Waiter>> waiters_;  // guarded by mutex_, oldest first
};

}  // namespace kelto::auth
