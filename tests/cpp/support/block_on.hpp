// Runs one coroutine to completion and waits for it, for tests: on a private
// io_context (block_on) or on a given executor such as the shared runtime's
// (run_on, run_shared, run_with), for code whose sockets are bound to that
// executor.
#pragma once

#include <asio.hpp>

#include <exception>
#include <functional>
#include <future>
#include <optional>

#include "runtime/runtime.hpp"

namespace kelto::test {

// co_spawn's completion needs a default-constructible value; Result<T> is not.
template <class T>
asio::awaitable<std::optional<T>> boxed(asio::awaitable<T> op) {
    co_return std::optional<T>(co_await std::move(op));
}

template <class T>
T block_on(asio::io_context& io, asio::awaitable<T> op) {
    std::optional<T> out;
    std::exception_ptr failure;
    asio::co_spawn(io, boxed(std::move(op)), [&](std::exception_ptr e, std::optional<T> value) {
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

template <class T>
T run_on(const asio::any_io_executor& ex, asio::awaitable<T> op) {
    std::promise<std::optional<T>> done;
    auto future = done.get_future();
    asio::co_spawn(ex, boxed(std::move(op)), [&done](std::exception_ptr e, std::optional<T> r) {
        if (e) done.set_exception(e);
        else done.set_value(std::move(r));
    });
    return std::move(*future.get());
}

template <class T>
T run_shared(asio::awaitable<T> op) {
    return run_on(Runtime::shared().executor(), std::move(op));
}

// On the executor a suite's harness names, or on a private io_context when
// it names none.
template <class T>
T run_with(const std::function<asio::any_io_executor()>& executor, asio::awaitable<T> op) {
    if (!executor) return block_on(std::move(op));
    return run_on(executor(), std::move(op));
}

}  // namespace kelto::test
