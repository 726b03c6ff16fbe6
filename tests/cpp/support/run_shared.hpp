// Runs a coroutine on the shared runtime and waits for it, for tests of code
// whose connections are bound to the runtime's executor.
#pragma once

#include <asio.hpp>

#include <future>
#include <optional>

#include "runtime/runtime.hpp"

namespace kelto::test {

namespace detail {
template <class T>
asio::awaitable<std::optional<T>> boxed_value(asio::awaitable<T> op) {
    co_return std::optional<T>(co_await std::move(op));
}
}  // namespace detail

template <class T>
T run_shared(asio::awaitable<T> op) {
    std::promise<std::optional<T>> done;
    auto future = done.get_future();
    asio::co_spawn(Runtime::shared().executor(), detail::boxed_value(std::move(op)),
                   [&done](std::exception_ptr e, std::optional<T> r) {
                       if (e) done.set_exception(e);
                       else done.set_value(std::move(r));
                   });
    return std::move(*future.get());
}

}  // namespace kelto::test
