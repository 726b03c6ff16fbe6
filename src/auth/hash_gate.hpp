// A counting gate for memory-hard work: at most N holders at once, waiting
// (first come, first served) without blocking a thread. The line itself is an
// AsyncSemaphore; this gives its failure the hasher's wording.
#pragma once

#include <asio/awaitable.hpp>

#include <algorithm>
#include <cstddef>

#include "common/error.hpp"
#include "runtime/async_semaphore.hpp"

namespace kelto::auth {

class HashGate {
public:
    // One slot held; returned on release() or destruction. Move-only;
    // release() is idempotent and thread-safe.
    using Slot = AsyncSemaphore::Permit;

    // `slots` is at least 1. The gate must outlive every Slot it hands out.
    explicit HashGate(std::size_t slots) : slots_(std::max<std::size_t>(slots, 1)) {}

    // Waits (first come, first served) for a free slot. Fails with
    // Unavailable "cancelled while waiting for a hashing slot" when the
    // caller's cancellation slot fires first. Thread-safe.
    asio::awaitable<Result<Slot>> acquire();

    std::size_t capacity() const { return slots_.capacity(); }
    // Slots not held right now (a snapshot). Thread-safe.
    std::size_t available() const { return slots_.available(); }

private:
    AsyncSemaphore slots_;
};

}  // namespace kelto::auth
