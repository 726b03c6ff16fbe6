/*
 * Hands out a hashing slot, taking a free one at once or else waiting; a cancelled wait becomes
 * Unavailable.
 */
#include "auth/hash_gate.hpp"

namespace kelto::auth {

asio::awaitable<Result<HashGate::Slot>> HashGate::acquire() {
    if (auto slot = slots_.try_acquire()) co_return std::move(slot);
    auto slot = co_await slots_.acquire();
    if (!slot) co_return Error::unavailable("cancelled while waiting for a hashing slot");
    co_return std::move(*slot);
}

}  // namespace kelto::auth
