// A Queue for scheduler tests: it keeps every enqueued job in order, applies
// the queue's own argument checks and job-id rules (same id in the same queue
// returns the id, in another queue is refused), and lets a test fail a given
// enqueue, run a hook inside one, or slow every enqueue down so that
// concurrent ticks overlap. Only enqueue is supported.
#pragma once

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "queue/queue.hpp"
#include "queue/queue_rules.hpp"

namespace kelto::test {

class RecordingQueue final : public Queue {
public:
    struct Job {
        std::string queue;
        Bytes payload;
        EnqueueOptions options;
    };

    std::string_view provider() const noexcept override { return "memory"; }
    bool durable() const noexcept override { return false; }
    std::string_view caveats() const noexcept override { return "test double"; }

    asio::awaitable<Result<JobId>> enqueue(std::string queue, Bytes payload, EnqueueOptions options) override {
        std::size_t call;
        std::function<void(std::size_t)> hook;
        std::optional<Error> failure;
        {
            std::lock_guard lock(mutex_);
            call = ++calls_;
            hook = hook_;
            if (fail_at_ && *fail_at_ == call) failure = fail_with_;
        }
        if (hook) hook(call);
        if (delay_.count() > 0) {
            asio::steady_timer timer(co_await asio::this_coro::executor, delay_);
            co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        }
        if (failure) co_return *failure;
        if (auto bad = queue::validate_queue_name(queue, false)) co_return *bad;
        if (auto bad = queue::check_payload(payload)) co_return *bad;
        if (auto bad = queue::validate_enqueue_options(options)) co_return *bad;
        if (!options.job_id) co_return Error::invalid("the recording queue expects a given job id");
        const JobId id = *options.job_id;
        std::lock_guard lock(mutex_);
        if (auto it = owners_.find(id); it != owners_.end()) {
            if (it->second != queue) co_return queue::id_in_another_queue();
            co_return id;
        }
        owners_.emplace(id, queue);
        jobs_.push_back(Job{std::move(queue), std::move(payload), std::move(options)});
        co_return id;
    }

    asio::awaitable<Result<std::optional<Lease>>> dequeue(std::string, DequeueTiming) override { co_return unsupported(); }
    asio::awaitable<Status> ack(Lease) override { co_return unsupported(); }
    asio::awaitable<Status> nack(Lease, std::optional<Duration>) override { co_return unsupported(); }
    asio::awaitable<Status> heartbeat(Lease) override { co_return unsupported(); }
    asio::awaitable<Result<QueueDepth>> depth(std::string) override { co_return unsupported(); }

    // The enqueue numbered `call` (1-based, counting every call) fails with `error`.
    void fail_at(std::size_t call, Error error = Error::unavailable("queue down")) {
        std::lock_guard lock(mutex_);
        fail_at_ = call;
        fail_with_ = std::move(error);
    }
    // Runs inside every enqueue, before anything else, with the call's number.
    void on_enqueue(std::function<void(std::size_t)> hook) {
        std::lock_guard lock(mutex_);
        hook_ = std::move(hook);
    }
    // Every enqueue waits this long before it stores (set before use).
    void slow_down(std::chrono::milliseconds delay) { delay_ = delay; }
    // A job that already exists, e.g. one a worker moved to a dead-letter queue.
    void seed(JobId id, std::string queue) {
        std::lock_guard lock(mutex_);
        owners_.emplace(id, std::move(queue));
    }

    std::vector<Job> jobs() const {
        std::lock_guard lock(mutex_);
        return jobs_;
    }
    std::size_t calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    static Error unsupported() { return Error::invalid("the recording queue only enqueues"); }

    mutable std::mutex mutex_;
    std::size_t calls_ = 0;
    std::optional<std::size_t> fail_at_;
    Error fail_with_ = Error::unavailable("queue down");
    std::function<void(std::size_t)> hook_;
    std::chrono::milliseconds delay_{0};
    std::map<JobId, std::string> owners_;
    std::vector<Job> jobs_;
};

}  // namespace kelto::test

namespace kelto::test {

// A real queue with a hook that runs at the start of every enqueue (its
// 1-based number given), e.g. to cut a connection in the middle of a tick.
class HookedQueue final : public Queue {
public:
    HookedQueue(std::shared_ptr<Queue> inner, std::function<void(std::size_t)> hook)
        : inner_(std::move(inner)), hook_(std::move(hook)) {}

    std::string_view provider() const noexcept override { return inner_->provider(); }
    bool durable() const noexcept override { return inner_->durable(); }
    std::string_view caveats() const noexcept override { return inner_->caveats(); }

    asio::awaitable<Result<JobId>> enqueue(std::string queue, Bytes payload, EnqueueOptions options) override {
        hook_(++calls_);
        co_return co_await inner_->enqueue(std::move(queue), std::move(payload), std::move(options));
    }
    asio::awaitable<Result<std::optional<Lease>>> dequeue(std::string queue, DequeueTiming timing) override {
        return inner_->dequeue(std::move(queue), timing);
    }
    asio::awaitable<Status> ack(Lease lease) override { return inner_->ack(std::move(lease)); }
    asio::awaitable<Status> nack(Lease lease, std::optional<Duration> retry_in) override {
        return inner_->nack(std::move(lease), retry_in);
    }
    asio::awaitable<Status> heartbeat(Lease lease) override { return inner_->heartbeat(std::move(lease)); }
    asio::awaitable<Result<QueueDepth>> depth(std::string queue) override { return inner_->depth(std::move(queue)); }

private:
    std::shared_ptr<Queue> inner_;
    std::function<void(std::size_t)> hook_;
    std::atomic<std::size_t> calls_{0};
};

}  // namespace kelto::test
