// A counting gate for memory-hard work: at most N holders at once, waiting
// without blocking a thread. Slots are tokens in a thread-safe channel, so a
// waiter that is cancelled takes no token and one that got a token returns it
// through its Slot's destructor; no path leaks a slot.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/any_io_executor.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include <atomic>
#include <cstddef>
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
    HashGate(asio::any_io_executor executor, std::size_t slots);
    HashGate(const HashGate&) = delete;
    HashGate& operator=(const HashGate&) = delete;

    // Waits for a free slot. Fails with Unavailable "cancelled while waiting
    // for a hashing slot" when the caller's cancellation slot fires first.
    // Thread-safe.
    asio::awaitable<Result<Slot>> acquire();

    std::size_t capacity() const noexcept { return capacity_; }
    // Slots not held right now (a snapshot). Thread-safe.
    std::size_t available() const noexcept { return available_.load(); }

private:
    void give_back() noexcept;

    // The int carries nothing; a bare void(error_code) channel does not compile on Asio 1.22.
    asio::experimental::concurrent_channel<void(asio::error_code, int)> tokens_;
    std::size_t capacity_;
    std::atomic<std::size_t> available_;
};

}  // namespace kelto::auth
