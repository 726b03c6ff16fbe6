#include "runtime/waker.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace kelto {

Waker::Waker(const asio::any_io_executor& ex) : channel_(ex, 1) {}

void Waker::wake() noexcept {
    // A full channel already holds a wake; one is enough.
    (void)channel_.try_send(asio::error_code{}, 0);
}

asio::awaitable<bool> Waker::wait() {
    auto [ec, unused] = co_await channel_.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    (void)unused;
    co_return !ec;
}

}  // namespace kelto
