#include "auth/hash_gate.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>

namespace kelto::auth {

void HashGate::Slot::release() noexcept {
    if (auto* g = std::exchange(gate_, nullptr)) g->give_back();
}

HashGate::HashGate(asio::any_io_executor executor, std::size_t slots)
    : tokens_(std::move(executor), std::max<std::size_t>(slots, 1)),
      capacity_(std::max<std::size_t>(slots, 1)),
      available_(capacity_) {
    for (std::size_t i = 0; i < capacity_; ++i) tokens_.try_send(asio::error_code{}, 0);
}

asio::awaitable<Result<HashGate::Slot>> HashGate::acquire() {
    auto [ec, unused] = co_await tokens_.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    (void)unused;
    if (ec) co_return Error::unavailable("cancelled while waiting for a hashing slot");
    available_.fetch_sub(1);
    co_return Slot(this);
}

void HashGate::give_back() noexcept {
    available_.fetch_add(1);
    // Never fails: at most `capacity_` tokens exist and the buffer holds that many.
    tokens_.try_send(asio::error_code{}, 0);
}

}  // namespace kelto::auth
