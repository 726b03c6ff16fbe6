/*
 * Takes the single permit at once when it is free; otherwise it queues on the semaphore, and a
 * cancelled wait yields nullopt.
 */
#include "pubsub/fifo_lock.hpp"

namespace kelto::pubsub {

asio::awaitable<std::optional<FifoLock::Guard>> FifoLock::lock() {
    if (auto held = turn_.try_acquire()) co_return std::move(held);
    auto held = co_await turn_.acquire();
    if (!held) co_return std::nullopt;
    co_return std::move(*held);
}

}  // namespace kelto::pubsub
