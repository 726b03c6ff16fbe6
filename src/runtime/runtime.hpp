// The shared asynchronous runtime: an Asio io_context driven by a pool of
// worker threads, plus a separate pool for blocking work (password hashing,
// file I/O, handing results to Python). Operations are asio::awaitable
// coroutines; cancelling one (through the cancellation slot bound at
// co_spawn) abandons it at its next suspension point.
#pragma once

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace kelto {

class Runtime {
public:
    // Zero means "one per core" (at least 2).
    explicit Runtime(unsigned worker_threads = 0, unsigned blocking_threads = 0);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // The process-wide runtime, built on first use. Thread-safe.
    static Runtime& shared();
    // Stops the shared runtime's threads if it was ever built; later calls to
    // shared() get a stopped runtime. Used at interpreter exit.
    static void shutdown_shared();

    asio::io_context& io() noexcept { return io_; }
    asio::io_context::executor_type executor() noexcept { return io_.get_executor(); }
    asio::thread_pool& blocking_pool() noexcept { return blocking_; }

    // Runs `f` on the blocking pool and resumes the caller on its own executor
    // with the result. If the caller is cancelled meanwhile, `f` still runs
    // to its end and its result is dropped.
    template <class F, class R = std::invoke_result_t<F&>>
    asio::awaitable<R> run_blocking(F f);

    // Stops the workers and joins every thread; idempotent.
    void stop();
    bool stopped() const noexcept { return stopped_.load(); }

private:
    void run_worker() noexcept;

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    asio::thread_pool blocking_;
    std::vector<std::thread> workers_;
    std::atomic<bool> stopped_{false};
    std::mutex stop_mutex_;
};

// A plain function returning the initiated operation, not a coroutine: g++ 12
// destroys a lambda argument of a coroutine twice when it captures heap data.
template <class F, class R>
asio::awaitable<R> Runtime::run_blocking(F f) {
    auto initiation = [this](auto handler, F fn) {
        auto home = asio::get_associated_executor(handler, io_.get_executor());
        auto guard = asio::make_work_guard(home);
        asio::post(blocking_, [h = std::move(handler), fn = std::move(fn), guard = std::move(guard)]() mutable {
            auto home_ex = guard.get_executor();
            asio::post(home_ex, [h = std::move(h), r = fn()]() mutable { std::move(h)(std::move(r)); });
        });
    };
    return asio::async_initiate<decltype(asio::use_awaitable), void(R)>(initiation, asio::use_awaitable, std::move(f));
}

}  // namespace kelto
