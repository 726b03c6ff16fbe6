// Runs one coroutine to completion on a private io_context, for tests.
#pragma once

#include <asio.hpp>

#include <exception>
#include <optional>

namespace kelto::test {

namespace detail {
// co_spawn's completion needs a default-constructible value; Result<T> is not.
template <class T>
asio::awaitable<std::optional<T>> as_optional(asio::awaitable<T> op) {
    co_return std::optional<T>(co_await std::move(op));
}
}  // namespace detail

template <class T>
T block_on(asio::io_context& io, asio::awaitable<T> op) {
    std::optional<T> out;
    std::exception_ptr failure;
    asio::co_spawn(io, detail::as_optional(std::move(op)), [&](std::exception_ptr e, std::optional<T> value) {
        if (e) failure = e; else out = std::move(value);
    });
    io.restart();
    io.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*out);
}

template <class T>
T block_on(asio::awaitable<T> op) {
    asio::io_context io;
    return block_on(io, std::move(op));
}

}  // namespace kelto::test
