// The durable scheduler on the table kelto_schedules, shared by every process
// on the database and namespace. Concurrent ticks share the due rows through
// row locks (FOR UPDATE SKIP LOCKED); jobs go through the client's Queue: a
// PostgreSQL queue on the same pool enqueues inside the tick's transaction,
// any other commits on its own.
#pragma once

#include <memory>
#include <string>

#include "schedule/scheduler.hpp"

namespace kelto::pg {
class Pool;
class Transaction;
}  // namespace kelto::pg

namespace kelto {

class PostgresQueue;

// Thread-safe: holds nothing but the namespace, the pool, the queue handle
// and the clock. A tick holds one pooled connection (its transaction) and
// never waits for a second one of the same pool: a PostgreSQL queue on that
// pool enqueues on the tick's connection, so its jobs commit with the tick
// (or roll back with it); any other queue commits each job on its own.
class PostgresScheduler final : public Scheduler {
public:
    PostgresScheduler(std::string ns, std::shared_ptr<pg::Pool> pool, std::shared_ptr<Queue> queue);
    // With a process clock of the caller's (due tests use the database's clock regardless).
    PostgresScheduler(std::string ns, std::shared_ptr<pg::Pool> pool, std::shared_ptr<Queue> queue,
                      ScheduleClock clock);

    std::string_view provider() const noexcept override { return "postgres"; }
    bool durable() const noexcept override { return true; }
    std::string_view caveats() const noexcept override { return "none"; }

    // Each fails with the validation errors of the schedule rules or a mapped
    // database error; tick also with the queue's error of a failed enqueue,
    // after which nothing of that tick is settled (jobs a queue of its own
    // already committed stay, and the next tick hands the queue the same ids
    // again).
    asio::awaitable<Status> cron(std::string name, std::string expr, std::string queue, Bytes payload,
                                 std::optional<std::uint32_t> max_attempts) override;
    asio::awaitable<Result<JobId>> at(ScheduleTime when, std::string queue, Bytes payload,
                                      std::optional<std::uint32_t> max_attempts) override;
    asio::awaitable<Result<bool>> cancel(std::string name) override;
    asio::awaitable<Result<SchedulePage>> list(std::optional<std::string> cursor, std::uint32_t limit) override;
    asio::awaitable<Result<std::uint64_t>> tick() override;

    // Due rows one tick handles at most; the rest wait for the next tick.
    static constexpr int kTickBatch = 1000;

private:
    asio::awaitable<Status> cron_impl(std::string name, std::string expr, std::string queue, Bytes payload,
                                      std::optional<std::uint32_t> max_attempts);
    asio::awaitable<Result<JobId>> at_impl(Result<JobId> id, ScheduleTime when, std::string queue, Bytes payload,
                                           std::optional<std::uint32_t> max_attempts);
    asio::awaitable<Result<bool>> cancel_impl(std::string name);
    asio::awaitable<Result<SchedulePage>> list_impl(std::optional<std::string> cursor, std::uint32_t limit);
    asio::awaitable<Result<std::uint64_t>> tick_impl();
    // Claims, fires and settles inside the caller's transaction.
    asio::awaitable<Result<std::uint64_t>> tick_in_transaction(pg::Transaction& tx);
    // Enqueues one due row's job (its target queue as stored).
    asio::awaitable<Result<JobId>> fire(pg::Transaction& tx, std::string_view stored_queue, Bytes payload,
                                        EnqueueOptions options);

    std::string ns_;
    std::shared_ptr<pg::Pool> pool_;
    std::shared_ptr<Queue> queue_;
    PostgresQueue* queue_in_tick_;  // queue_ itself when it runs on pool_, else null
    ScheduleClock clock_;
};

}  // namespace kelto
