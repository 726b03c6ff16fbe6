// The durable job queue on kelto_jobs and kelto_job_dedup, shared by every
// process on the database. Row locks and single statements keep each job with
// one holder; every time comes from the server's clock.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "queue/queue.hpp"

namespace kelto::pg {
class Pool;
class Transaction;
}  // namespace kelto::pg

namespace kelto::obs {
class Span;
}

namespace kelto {

// Holds no mutable state of its own: every call is independent and safe from
// any runtime thread. Operations other than maintain open a span
// "kelto.queue.<op>" and record their metrics. Database failures become
// retryable Unavailable (connection, pool, cancellation) or Backend "database
// error".
class PostgresQueue final : public Queue {
public:
    // Built without I/O; never fails.
    PostgresQueue(std::string ns, std::shared_ptr<pg::Pool> pool, Duration dedup_window, Duration retention);

    std::string_view provider() const noexcept override { return "postgres"; }
    bool durable() const noexcept override { return true; }
    std::string_view caveats() const noexcept override { return "none"; }
    // Deletes done jobs past the retention, reclaims every expired lease (all
    // queues, all namespaces) and deletes expired dedup slots; stops at the
    // first failing statement.
    asio::awaitable<Status> maintain() override;

    PostgresQueue* as_postgres() noexcept override { return this; }

    // Besides the failures of Queue: enqueue fails with Backend "generated job
    // id collided" when a fresh id meets an existing row.
    asio::awaitable<Result<JobId>> enqueue(std::string queue, Bytes payload, EnqueueOptions options) override;
    // The same inside the caller's transaction `tx`, on a connection of this
    // queue's pool (see runs_on): the job commits or rolls back with it, and
    // no second connection is taken. Same checks, failures and observation.
    asio::awaitable<Result<JobId>> enqueue_in(pg::Transaction& tx, std::string queue, Bytes payload,
                                              EnqueueOptions options);
    // Whether this queue keeps its jobs in the database of `pool`, as the
    // pool it was built with.
    bool runs_on(const pg::Pool& pool) const noexcept { return pool_.get() == &pool; }
    asio::awaitable<Result<std::optional<Lease>>> dequeue(std::string queue, DequeueTiming timing) override;
    asio::awaitable<Status> ack(Lease lease) override;
    asio::awaitable<Status> nack(Lease lease, std::optional<Duration> retry_in) override;
    asio::awaitable<Status> heartbeat(Lease lease) override;
    asio::awaitable<Result<QueueDepth>> depth(std::string queue) override;

    // Test seam: called (on the runtime) after a job insert met an existing
    // id and before that row is read back, so a test can remove the row in
    // between. Set it before the queue is used.
    void set_conflict_probe(std::function<void(const JobId&)> probe) { conflict_probe_ = std::move(probe); }

private:
    struct NewJob {
        JobId id;
        bool id_given = false;
        std::string stored_queue;
        Bytes payload;
        std::uint32_t max_attempts = 1;
        Duration delay;
    };

    // Checks the call and makes the job to store.
    Result<NewJob> new_job(const std::string& queue, Bytes payload, EnqueueOptions& options) const;
    asio::awaitable<Result<JobId>> enqueue_impl(obs::Span span, std::string queue, Bytes payload,
                                                EnqueueOptions options);
    asio::awaitable<Result<JobId>> enqueue_in_impl(pg::Transaction& tx, obs::Span span, std::string queue,
                                                   Bytes payload, EnqueueOptions options);
    asio::awaitable<Result<JobId>> enqueue_deduplicated(obs::Span span, NewJob job, std::string dedup_id);
    asio::awaitable<Result<JobId>> enqueue_in_slot(pg::Transaction& tx, const obs::Span& span, const NewJob& job,
                                                   std::string dedup_id);
    // On a pooled connection or inside a transaction.
    template <class Conn>
    asio::awaitable<Result<JobId>> insert_job(Conn& conn, const obs::Span& span, const NewJob& job);
    asio::awaitable<Result<std::optional<Lease>>> dequeue_impl(obs::Span span, std::string queue,
                                                               DequeueTiming timing);
    asio::awaitable<Status> ack_impl(Lease lease);
    asio::awaitable<Status> nack_impl(Lease lease, std::optional<Duration> retry_in);
    asio::awaitable<Status> nack_in_transaction(pg::Transaction& tx, const Lease& lease,
                                                const std::optional<Duration>& retry_in);
    asio::awaitable<Status> heartbeat_impl(Lease lease);
    asio::awaitable<Result<QueueDepth>> depth_impl(std::string queue);

    std::string ns_;
    std::shared_ptr<pg::Pool> pool_;
    Duration dedup_window_;
    Duration retention_;
    std::function<void(const JobId&)> conflict_probe_;
};

}  // namespace kelto
