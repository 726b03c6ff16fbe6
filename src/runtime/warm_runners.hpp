// Runs tasks on a blocking pool, each on the pool thread that finished one
// last.
//
// A pool wakes its longest-idle thread for each task, so tasks one after
// another each land on a different thread, the one that slept longest, and
// the kernel places it afresh. On a crowded machine such a thread is
// time-sliced far more than one that ran a moment ago: one Argon2 hash at a
// time beside ~20 busy processes took a median 22–25 ms when it went to the
// pool's longest-idle thread, 19–20 ms (its bare CPU time) when every hash ran
// on the same thread. A runner here stays on its pool thread for a short
// while after its task, waiting (not spinning) for the next one, and the
// runner that went idle last takes it. A task that finds no idle runner
// starts a new one on the pool, so no task waits for a runner to come free.
//
// Lingering runners occupy pool threads: no more than ran tasks at once a
// moment before, so the pool never has fewer threads free than it had then,
// and no more than `max_idle` at a time, so tasks that come in crowds do not
// keep the pool's threads from its other work.
#pragma once

#include <asio/async_result.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "runtime/runtime.hpp"

namespace kelto {

class WarmRunners : public std::enable_shared_from_this<WarmRunners> {
public:
    // run() does the work; finish() hands its outcome on. The runner counts
    // as idle from between the two, so a caller woken by finish() that comes
    // straight back finds it waiting.
    class Task {
    public:
        virtual ~Task() = default;
        virtual void run() noexcept = 0;
        virtual void finish() noexcept = 0;
    };

    // `pool` must outlive every runner (a runtime joins its pool's threads on
    // stop, lingering runners within `linger`).
    static std::shared_ptr<WarmRunners> create(asio::thread_pool& pool, std::chrono::milliseconds linger,
                                               std::size_t max_idle = SIZE_MAX);
    WarmRunners(const WarmRunners&) = delete;
    WarmRunners& operator=(const WarmRunners&) = delete;

    // Hands `task` to the runner that went idle last, or starts a runner with
    // it on the pool. A task the pool never runs (it was stopped) is destroyed
    // unrun. Thread-safe.
    void submit(std::unique_ptr<Task> task);
    // Idle runners leave at once, busy ones after their task. Later tasks
    // still run, each on a runner of its own. Thread-safe; idempotent.
    void close();

    // Runners waiting for a task right now (a snapshot). Thread-safe.
    std::size_t idle() const;

private:
    struct Idle {
        std::condition_variable wake;
        std::unique_ptr<Task> task;  // handed over under mutex_
    };

    WarmRunners(asio::thread_pool& pool, std::chrono::milliseconds linger, std::size_t max_idle);
    void serve(std::unique_ptr<Task> task);

    asio::thread_pool& pool_;
    const std::chrono::milliseconds linger_;
    const std::size_t max_idle_;
    // Runners of a parent process do not exist in a child of fork().
    const std::uint64_t generation_;
    mutable std::mutex mutex_;
    std::vector<Idle*> idle_;  // guarded by mutex_; the last went idle last
    bool closed_ = false;      // guarded by mutex_
};

namespace detail {

// One job on a warm runner. Dropped unrun (the pool shut down), it releases
// the job (and whatever the job holds) before the caller's handler.
template <class R, class Job, class Handler, class Guard>
struct WarmJob final : WarmRunners::Task {
    WarmJob(Handler h, Job j, Guard g) : handler(std::move(h)), job(std::move(j)), guard(std::move(g)) {}
    Handler handler;
    Job job;
    Guard guard;
    std::optional<R> result;
    void run() noexcept override { result.emplace(call_blocking_task<R>(job)); }
    void finish() noexcept override {
        asio::post(guard.get_executor(), [h = std::move(handler), r = std::move(*result)]() mutable {
            std::move(h)(std::move(r));
        });
    }
};

}  // namespace detail

// Runs `job` (returning R) on a warm runner and resumes the caller on its own
// executor (`fallback` when it has none) with the result, as
// Runtime::run_blocking does on the bare pool. A plain function returning the
// initiated operation, not a coroutine (see Runtime::run_blocking).
template <class R, class Job, class Executor>
asio::awaitable<R> run_warm(std::shared_ptr<WarmRunners> runners, Executor fallback, Job job) {
    auto initiation = [runners = std::move(runners), fallback](auto handler, Job j) {
        auto guard = asio::make_work_guard(asio::get_associated_executor(handler, fallback));
        using Task = detail::WarmJob<R, Job, decltype(handler), decltype(guard)>;
        runners->submit(std::make_unique<Task>(std::move(handler), std::move(j), std::move(guard)));
    };
    return asio::async_initiate<decltype(asio::use_awaitable), void(R)>(initiation, asio::use_awaitable, std::move(job));
}

}  // namespace kelto
