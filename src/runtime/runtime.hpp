// The shared asynchronous runtime: an Asio io_context driven by worker
// threads (one by default) that poll briefly before they sleep, plus a
// separate pool for blocking work (password hashing, file I/O, handing
// results to Python). Operations are asio::awaitable
// coroutines; cancelling one (through the cancellation slot bound at
// co_spawn) abandons it at its next suspension point.
//
// fork(): a child process has none of its parent's threads, and its copy of
// the parent's reactor still shares the parent's epoll instance. A runtime
// made before the fork is therefore abandoned in the child, never stopped,
// joined or destroyed there; shared() gives the child a runtime of its own.
#pragma once

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include "common/caught.hpp"
#include "common/error.hpp"
#include "common/fork_generation.hpp"

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace kelto {

class Runtime {
public:
    // Zero workers means the default (one); zero blocking threads, two per
    // core (at least 8).
    explicit Runtime(unsigned worker_threads = 0, unsigned blocking_threads = 0);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // The process-wide runtime, built on first use; in a child of fork() a
    // new one, built on first use there. Thread-safe.
    static Runtime& shared();
    // Stops the shared runtime's threads if it was ever built in this
    // process; later calls to shared() get a stopped runtime. Used at
    // interpreter exit.
    static void shutdown_shared();

    asio::io_context& io() noexcept { return core_->io; }
    asio::io_context::executor_type executor() noexcept { return core_->io.get_executor(); }
    asio::thread_pool& blocking_pool() noexcept { return core_->blocking; }

    // Runs `f` on the blocking pool and resumes the caller on its own executor
    // with the result. If the caller is cancelled meanwhile, `f` still runs
    // to its end and its result is dropped. When R can hold an Error, an
    // exception leaving `f` (memory exhausted, above all) becomes a Backend
    // error; any other `f` must not throw.
    template <class F, class R = std::invoke_result_t<F&>>
    asio::awaitable<R> run_blocking(F f);

    // Stops the workers and joins every thread; idempotent. In a child of
    // fork() it only marks the runtime stopped: its threads do not exist
    // there and its reactor belongs to the parent.
    void stop();
    bool stopped() const noexcept { return stopped_.load(); }
    // Made in this process (not inherited through fork()).
    bool owned_here() const noexcept { return generation_ == fork_generation(); }

private:
    struct Core {
        Core(unsigned blocking_threads);
        asio::io_context io;
        asio::executor_work_guard<asio::io_context::executor_type> work;
        asio::thread_pool blocking;
        std::vector<std::thread> workers;
    };

    void run_worker() noexcept;

    std::unique_ptr<Core> core_;
    const std::uint64_t generation_;
    std::atomic<bool> stopped_{false};
    std::mutex stop_mutex_;
};

namespace detail {

// An exception escaping a task ends a blocking-pool thread, and with it the
// process (std::terminate): a result that can carry an Error carries it.
template <class R, class F>
R call_blocking_task(F& fn) {
    if constexpr (std::is_constructible_v<R, Error>) {
        try {
            return fn();
        } catch (...) {
            const Caught c = caught();
            if (c.out_of_memory) return R(Error::backend("out of memory in a blocking task"));
            if (c.what != nullptr) return R(Error::backend(std::string("a blocking task failed: ") + c.what));
            return R(Error::backend("a blocking task failed"));
        }
    } else {
        return fn();
    }
}

}  // namespace detail

// A plain function returning the initiated operation, not a coroutine: g++ 12
// destroys a lambda argument of a coroutine twice when it captures heap data.
template <class F, class R>
asio::awaitable<R> Runtime::run_blocking(F f) {
    auto initiation = [this](auto handler, F fn) {
        auto home = asio::get_associated_executor(handler, core_->io.get_executor());
        auto guard = asio::make_work_guard(home);
        asio::post(core_->blocking, [h = std::move(handler), fn = std::move(fn), guard = std::move(guard)]() mutable {
            auto home_ex = guard.get_executor();
            asio::post(home_ex, [h = std::move(h), r = detail::call_blocking_task<R>(fn)]() mutable {
                std::move(h)(std::move(r));
            });
        });
    };
    return asio::async_initiate<decltype(asio::use_awaitable), void(R)>(initiation, asio::use_awaitable, std::move(f));
}

}  // namespace kelto
