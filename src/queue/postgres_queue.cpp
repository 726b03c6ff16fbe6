#include "queue/postgres_queue.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <limits>

#include "common/keys.hpp"
#include "obs/observe.hpp"
#include "pg/pool.hpp"
#include "pg/row_reader.hpp"
#include "pg/transaction.hpp"
#include "queue/poll.hpp"
#include "queue/queue_rules.hpp"

namespace kelto {
namespace {

using namespace std::string_view_literals;

constexpr obs::Observer kObserver("keltolib::queue::postgres", Primitive::Queue);

constexpr const char* kInsertJob =
    "INSERT INTO kelto_jobs (id, queue, payload, status, attempts, max_attempts, available_at) "
    "VALUES ($1, $2, $3, 'available', 0, $4, now() + make_interval(secs => $5)) "
    "ON CONFLICT (id) DO NOTHING RETURNING id";
constexpr const char* kJobQueue = "SELECT queue FROM kelto_jobs WHERE id = $1";
// Takes the slot when it is new or its window has passed; a live slot keeps
// its job and expiry. The row stays locked until the transaction ends.
constexpr const char* kDedupUpsert =
    "INSERT INTO kelto_job_dedup (queue, dedup_id, job_id, expires_at) "
    "VALUES ($1, $2, $3, now() + make_interval(secs => $4)) "
    "ON CONFLICT (queue, dedup_id) DO UPDATE SET "
    "job_id = CASE WHEN kelto_job_dedup.expires_at <= now() THEN EXCLUDED.job_id ELSE kelto_job_dedup.job_id END, "
    "expires_at = CASE WHEN kelto_job_dedup.expires_at <= now() THEN EXCLUDED.expires_at "
    "ELSE kelto_job_dedup.expires_at END "
    "RETURNING job_id, (job_id = $3) AS claimed";

// Every expired lease counts as a failed delivery, decided row by row in one
// statement: retried at once, moved to the dead-letter queue, or dead inside
// one. One statement, because a lease that ends between separate statements
// would be counted without the attempts check and handed out once too often.
// Reclaims run side by side (every dequeue for its queue, maintain for all),
// so each locks the expired leases in id order and passes over those another
// statement holds: two reclaims that waited for each other's rows, locked in
// the orders of their plans, could each wait for the other. Whoever holds a
// row reclaims it (or settles it: an ack, a nack, a heartbeat), and a lease
// passed over now is the next reclaim's.
#define KELTO_RECLAIM(scope)                                                                                   \
    "WITH expired AS (SELECT id FROM kelto_jobs WHERE status = 'leased' AND leased_until <= now()" scope       \
    " ORDER BY id FOR UPDATE SKIP LOCKED) "                                                                    \
    "UPDATE kelto_jobs j SET "                                                                                 \
    "status = CASE WHEN attempts + 1 < max_attempts THEN 'available' "                                         \
    "WHEN queue LIKE '%.dlq' THEN 'dead' ELSE 'available' END, "                                               \
    "queue = CASE WHEN attempts + 1 >= max_attempts AND queue NOT LIKE '%.dlq' THEN queue || '.dlq' "          \
    "ELSE queue END, "                                                                                         \
    "attempts = CASE WHEN attempts + 1 < max_attempts OR queue LIKE '%.dlq' THEN attempts + 1 ELSE 0 END, "    \
    "available_at = CASE WHEN attempts + 1 >= max_attempts AND queue LIKE '%.dlq' THEN available_at "          \
    "ELSE now() END, "                                                                                         \
    "lease_token = NULL, leased_until = NULL, lease_secs = NULL "                                              \
    "FROM expired WHERE j.id = expired.id"
constexpr const char* kReclaimQueue = KELTO_RECLAIM(" AND queue = $1");
constexpr const char* kReclaimAll = KELTO_RECLAIM("");
#undef KELTO_RECLAIM

constexpr const char* kClaim =
    "WITH claimed AS (SELECT id FROM kelto_jobs WHERE queue = $1 AND status = 'available' AND available_at <= now() "
    "ORDER BY available_at FOR UPDATE SKIP LOCKED LIMIT 1) "
    "UPDATE kelto_jobs j SET status = 'leased', leased_until = now() + make_interval(secs => $2), "
    "lease_token = gen_random_uuid(), lease_secs = $2 FROM claimed WHERE j.id = claimed.id "
    "RETURNING j.id, j.queue, j.payload, j.attempts, j.max_attempts, j.leased_until, j.lease_token";
constexpr const char* kAck =
    "UPDATE kelto_jobs SET status = 'done', completed_at = now(), lease_token = NULL, leased_until = NULL, "
    "lease_secs = NULL WHERE id = $1 AND lease_token = $2 AND status = 'leased'";
constexpr const char* kLockLease =
    "SELECT attempts, max_attempts FROM kelto_jobs WHERE id = $1 AND lease_token = $2 AND status = 'leased' "
    "FOR UPDATE";
constexpr const char* kNackRetry =
    "UPDATE kelto_jobs SET status = 'available', attempts = $2, available_at = now() + make_interval(secs => $3), "
    "lease_token = NULL, leased_until = NULL, lease_secs = NULL WHERE id = $1";
constexpr const char* kNackDead =
    "UPDATE kelto_jobs SET status = 'dead', attempts = $2, lease_token = NULL, leased_until = NULL, "
    "lease_secs = NULL WHERE id = $1";
constexpr const char* kNackDeadLetter =
    "UPDATE kelto_jobs SET queue = queue || '.dlq', status = 'available', attempts = 0, available_at = now(), "
    "lease_token = NULL, leased_until = NULL, lease_secs = NULL WHERE id = $1";
constexpr const char* kHeartbeat =
    "UPDATE kelto_jobs SET leased_until = now() + make_interval(secs => lease_secs) "
    "WHERE id = $1 AND lease_token = $2 AND status = 'leased' RETURNING id";
constexpr const char* kJobExists = "SELECT EXISTS(SELECT 1 FROM kelto_jobs WHERE id = $1) AS found";
constexpr const char* kDepth =
    "SELECT count(*) FILTER (WHERE status = 'available' AND available_at <= now() "
    "OR status = 'leased' AND leased_until <= now()) AS visible, "
    "count(*) FILTER (WHERE status = 'leased' AND leased_until > now()) AS in_flight, "
    "count(*) FILTER (WHERE status = 'available' AND available_at > now()) AS delayed "
    "FROM kelto_jobs WHERE queue = $1";
// The purges pass over rows another statement holds (another process's
// purge, whose plan may take the rows in another order, or an enqueue
// taking a lapsed slot), so no purge queues for a row: the next one takes
// what it passed over. (A slot an enqueue takes at that very instant is
// followed to its newer version, whose holder, another enqueue of one row,
// is waited for: SKIP LOCKED's one wait, never in a circle.)
constexpr const char* kDeleteDone =
    "DELETE FROM kelto_jobs j USING (SELECT id FROM kelto_jobs WHERE status = 'done' "
    "AND completed_at <= now() - make_interval(secs => $1) FOR UPDATE SKIP LOCKED) AS done WHERE j.id = done.id";
constexpr const char* kDeleteExpiredDedup =
    "DELETE FROM kelto_job_dedup d USING (SELECT queue, dedup_id FROM kelto_job_dedup WHERE expires_at <= now() "
    "FOR UPDATE SKIP LOCKED) AS lapsed WHERE d.queue = lapsed.queue AND d.dedup_id = lapsed.dedup_id";

// Counts bound as int4; the limits keep them far below the clamp.
std::int32_t int4(std::uint32_t v) {
    return static_cast<std::int32_t>(std::min<std::uint32_t>(v, std::numeric_limits<std::int32_t>::max()));
}

std::uint32_t count_from_db(std::int32_t v) { return v < 0 ? 0u : static_cast<std::uint32_t>(v); }

std::uint64_t whole_millis(Duration d) { return d.as_millis_saturating(); }

EpochTime epoch_time(pg::Timestamp t) {
    auto micros = t.time_since_epoch().count();
    if (micros <= 0) return Duration::zero();
    auto us = static_cast<std::uint64_t>(micros);
    return Duration::from_parts(us / 1'000'000, (us % 1'000'000) * 1000);
}

// A claimed row: id, queue, payload, attempts, max_attempts, leased_until, lease_token.
using LeaseRow = pg::Columns<pg::Uuid, std::string, pg::Bytea, std::int32_t, std::int32_t, pg::Timestamp, pg::Uuid>;

Lease lease_from_row(LeaseRow::Value row, std::string_view ns) {
    auto& [id, queue, payload, attempts, max_attempts, until, token] = row;
    Lease lease;
    lease.id = JobId{id};
    lease.queue = strip_namespace(ns, queue);
    lease.payload = std::move(payload);
    const std::uint32_t stored = count_from_db(attempts);
    lease.attempt = stored == std::numeric_limits<std::uint32_t>::max() ? stored : stored + 1;
    lease.max_attempts = count_from_db(max_attempts);
    lease.leased_until = epoch_time(until);
    lease.lease_token = token;
    return lease;
}

std::uint64_t count_column(std::int64_t v) { return static_cast<std::uint64_t>(std::max<std::int64_t>(v, 0)); }

// The fields of an operation on a lease; its id is formatted only when a recorder listens.
void record_job_id(const obs::Span& span, const Lease& lease) {
    span.record_lazy("job.id", [&] { return lease.id.to_string(); });
}

// Whether the job of a lease that is no longer current still exists: lease
// lost, or NotFound. Runs on the connection the caller already holds (a
// pooled one, or a transaction's), so a caller inside a transaction never
// waits for a second pooled connection.
template <class Conn>
asio::awaitable<Status> lease_lost_or_gone(Conn& conn, JobId id) {
    auto found = pg::one<bool>(co_await conn.query(kJobExists, pg::Param::uuid(id.bytes)));
    if (!found) co_return std::move(found).error();
    co_return *found ? queue::lease_lost() : Error::not_found();
}

}  // namespace

PostgresQueue::PostgresQueue(std::string ns, std::shared_ptr<pg::Pool> pool, Duration dedup_window,
                             Duration retention)
    : ns_(std::move(ns)), pool_(std::move(pool)), dedup_window_(dedup_window), retention_(retention) {}

// --- maintain ------------------------------------------------------------------

asio::awaitable<Status> PostgresQueue::maintain() {
    auto conn = pg::mapped(co_await pool_->acquire());
    if (!conn) co_return std::move(conn).error();
    if (auto st = pg::done(co_await conn->query(kDeleteDone, retention_.as_secs_f64())); !st) co_return st;
    if (auto st = pg::done(co_await conn->query(kReclaimAll, pg::Params{})); !st) co_return st;
    co_return pg::done(co_await conn->query(kDeleteExpiredDedup, pg::Params{}));
}

// --- enqueue -------------------------------------------------------------------

namespace {

// The fields of an enqueue's span.
std::array<obs::Field, 3> enqueue_fields(const std::string& queue, const Bytes& payload) {
    return {obs::Field{"queue"sv, obs::text(queue)},
            obs::Field{"payload_bytes"sv, obs::FieldValue(static_cast<std::uint64_t>(payload.size()))},
            obs::Field{"dedup_hit"sv}};
}

}  // namespace

asio::awaitable<Result<JobId>> PostgresQueue::enqueue(std::string queue, Bytes payload, EnqueueOptions options) {
    const auto fields = enqueue_fields(queue, payload);
    co_return co_await kObserver.run("enqueue", fields, [&](const obs::Span& span) {
        return enqueue_impl(span, std::move(queue), std::move(payload), std::move(options));
    });
}

asio::awaitable<Result<JobId>> PostgresQueue::enqueue_in(pg::Transaction& tx, std::string queue, Bytes payload,
                                                         EnqueueOptions options) {
    const auto fields = enqueue_fields(queue, payload);
    co_return co_await kObserver.run("enqueue", fields, [&](const obs::Span& span) {
        return enqueue_in_impl(tx, span, std::move(queue), std::move(payload), std::move(options));
    });
}

Result<PostgresQueue::NewJob> PostgresQueue::new_job(const std::string& queue, Bytes payload,
                                                     EnqueueOptions& options) const {
    if (auto bad = queue::validate_queue_name(queue, false)) return *bad;
    if (auto bad = queue::check_payload(payload)) return *bad;
    if (auto bad = queue::validate_enqueue_options(options)) return *bad;
    NewJob job;
    job.id_given = options.job_id.has_value();
    if (options.job_id) {
        job.id = *options.job_id;
    } else {
        auto fresh = JobId::random_v4();
        if (!fresh) return std::move(fresh).error();
        job.id = *fresh;
    }
    job.stored_queue = namespaced_key(ns_, queue);
    job.payload = std::move(payload);
    job.max_attempts = options.max_attempts;
    job.delay = options.delay;
    return job;
}

asio::awaitable<Result<JobId>> PostgresQueue::enqueue_impl(obs::Span span, std::string queue, Bytes payload,
                                                           EnqueueOptions options) {
    auto job = new_job(queue, std::move(payload), options);
    if (!job) co_return std::move(job).error();
    if (options.dedup_id) co_return co_await enqueue_deduplicated(span, std::move(*job), std::move(*options.dedup_id));

    auto conn = pg::mapped(co_await pool_->acquire());
    if (!conn) co_return std::move(conn).error();
    co_return co_await insert_job(*conn, span, *job);
}

asio::awaitable<Result<JobId>> PostgresQueue::enqueue_in_impl(pg::Transaction& tx, obs::Span span, std::string queue,
                                                              Bytes payload, EnqueueOptions options) {
    auto job = new_job(queue, std::move(payload), options);
    if (!job) co_return std::move(job).error();
    // The caller's transaction takes the slot's place: a job that fails
    // there rolls its slot back with everything else.
    if (options.dedup_id) co_return co_await enqueue_in_slot(tx, span, *job, std::move(*options.dedup_id));
    co_return co_await insert_job(tx, span, *job);
}

asio::awaitable<Result<JobId>> PostgresQueue::enqueue_deduplicated(obs::Span span, NewJob job, std::string dedup_id) {
    auto tx = co_await pg::Transaction::begin(*pool_);
    if (!tx) co_return std::move(tx).error();
    // A job that was not stored holds no slot: a failure rolls the slot back.
    auto outcome = co_await enqueue_in_slot(*tx, span, job, std::move(dedup_id));
    co_return co_await tx->finish(std::move(outcome));
}

asio::awaitable<Result<JobId>> PostgresQueue::enqueue_in_slot(pg::Transaction& tx, const obs::Span& span,
                                                              const NewJob& job, std::string dedup_id) {
    auto slot = pg::one<pg::Uuid, bool>(co_await tx.query(kDedupUpsert, job.stored_queue, std::move(dedup_id),
                                                          pg::Param::uuid(job.id.bytes),
                                                          dedup_window_.as_secs_f64()));
    if (!slot) co_return std::move(slot).error();
    const auto& [holder, claimed] = *slot;
    if (!claimed) {
        // A live slot: its job is the answer and nothing else is written.
        span.record("dedup_hit", true);
        co_return JobId{holder};
    }
    co_return co_await insert_job(tx, span, job);
}

template <class Conn>
asio::awaitable<Result<JobId>> PostgresQueue::insert_job(Conn& conn, const obs::Span& span, const NewJob& job) {
    // A row that clashed on the id and then vanished before it could be read
    // (retention, an operator) leaves the id free: the insert is tried once more.
    for (int round = 0;; ++round) {
        auto inserted = pg::any_row(co_await conn.query(kInsertJob, pg::Param::uuid(job.id.bytes), job.stored_queue,
                                                        pg::Param::bytes(job.payload), int4(job.max_attempts),
                                                        job.delay.as_secs_f64()));
        if (!inserted) co_return std::move(inserted).error();
        span.record("dedup_hit", false);
        if (*inserted) co_return job.id;
        if (!job.id_given) co_return queue::generated_id_collided();
        if (conflict_probe_) conflict_probe_(job.id);
        auto holder = pg::first<std::string>(co_await conn.query(kJobQueue, pg::Param::uuid(job.id.bytes)));
        if (!holder) co_return std::move(holder).error();
        if (*holder) {
            if (**holder == job.stored_queue) co_return job.id;  // the same job again: nothing changes
            co_return queue::id_in_another_queue();
        }
        if (round == 1) co_return queue::id_in_another_queue();
    }
}

// --- dequeue -------------------------------------------------------------------

asio::awaitable<Result<std::optional<Lease>>> PostgresQueue::dequeue(std::string queue, DequeueTiming timing) {
    const obs::Field fields[] = {{"queue"sv, obs::text(queue)},
                                 {"wait_ms"sv, obs::FieldValue(whole_millis(queue::shorten_wait(timing.wait)))},
                                 {"visibility_timeout_ms"sv, obs::FieldValue(whole_millis(timing.visibility))},
                                 "job.id"sv,
                                 "job.attempt"sv};
    co_return co_await kObserver.run("dequeue", fields, [&](const obs::Span& span) {
        return dequeue_impl(span, std::move(queue), timing);
    });
}

asio::awaitable<Result<std::optional<Lease>>> PostgresQueue::dequeue_impl(obs::Span span, std::string queue,
                                                                          DequeueTiming timing) {
    if (auto bad = queue::validate_queue_name(queue, true)) co_return *bad;
    if (auto bad = queue::check_visibility(timing.visibility)) co_return *bad;
    const std::string stored = namespaced_key(ns_, queue);
    const double visibility = timing.visibility.as_secs_f64();

    auto conn = pg::mapped(co_await pool_->acquire());
    if (!conn) co_return std::move(conn).error();
    if (auto st = pg::done(co_await conn->query(kReclaimQueue, stored)); !st) co_return std::move(st).error();
    const queue::PollDeadline deadline(timing.wait);
    auto rows = co_await conn->query(kClaim, stored, visibility);
    // No connection is held while polling: idle waiters must not drain the pool.
    conn->release();
    for (;;) {
        auto claimed = LeaseRow::first(std::move(rows));
        if (!claimed) co_return std::move(claimed).error();
        if (*claimed) {
            Lease lease = lease_from_row(std::move(**claimed), ns_);
            record_job_id(span, lease);
            span.record_lazy("job.attempt", [&] { return static_cast<std::uint64_t>(lease.attempt); });
            co_return std::optional<Lease>(std::move(lease));
        }
        auto pause = deadline.next_pause();
        if (!pause) co_return std::optional<Lease>{};
        if (auto slept = co_await queue::poll_pause(*pause); !slept) co_return std::move(slept).error();
        rows = co_await pool_->query(kClaim, stored, visibility);
    }
}

// --- ack -----------------------------------------------------------------------

asio::awaitable<Status> PostgresQueue::ack(Lease lease) {
    const obs::Field fields[] = {{"queue"sv, obs::text(lease.queue)}, "job.id"sv};
    co_return co_await kObserver.run("ack", fields, [&](const obs::Span& span) {
        record_job_id(span, lease);
        return ack_impl(std::move(lease));
    });
}

asio::awaitable<Status> PostgresQueue::ack_impl(Lease lease) {
    // A lease that is no longer current changes nothing, and that is still success.
    co_return pg::done(
        co_await pool_->query(kAck, pg::Param::uuid(lease.id.bytes), pg::Param::uuid(lease.lease_token)));
}

// --- nack ----------------------------------------------------------------------

asio::awaitable<Status> PostgresQueue::nack(Lease lease, std::optional<Duration> retry_in) {
    const obs::Field fields[] = {{"queue"sv, obs::text(lease.queue)}, "job.id"sv, "retry_in_ms"sv};
    co_return co_await kObserver.run("nack", fields, [&](const obs::Span& span) {
        record_job_id(span, lease);
        return nack_impl(std::move(lease), retry_in);
    });
}

asio::awaitable<Status> PostgresQueue::nack_impl(Lease lease, std::optional<Duration> retry_in) {
    if (auto bad = queue::check_retry_in(retry_in)) co_return *bad;
    auto tx = co_await pg::Transaction::begin(*pool_);
    if (!tx) co_return std::move(tx).error();
    auto outcome = co_await nack_in_transaction(*tx, lease, retry_in);
    co_return co_await tx->finish(std::move(outcome));
}

asio::awaitable<Status> PostgresQueue::nack_in_transaction(pg::Transaction& tx, const Lease& lease,
                                                           const std::optional<Duration>& retry_in) {
    const bool in_dlq = queue::is_dlq_name(lease.queue);
    auto locked = pg::first<std::int32_t, std::int32_t>(
        co_await tx.query(kLockLease, pg::Param::uuid(lease.id.bytes), pg::Param::uuid(lease.lease_token)));
    if (!locked) co_return std::move(locked).error();
    if (!*locked) co_return co_await lease_lost_or_gone(tx, lease.id);
    const auto [attempts, max_attempts] = **locked;

    auto failed = queue::failed_delivery(count_from_db(attempts), count_from_db(max_attempts), in_dlq);
    pg::DbResult<pg::Rows> updated = pg::Rows{};
    switch (failed.outcome) {
        case queue::FailedDelivery::Outcome::Retry: {
            Duration delay = queue::retry_delay(retry_in, failed.attempts, lease.id);
            updated = co_await tx.query(kNackRetry, pg::Param::uuid(lease.id.bytes), int4(failed.attempts),
                                        delay.as_secs_f64());
            break;
        }
        case queue::FailedDelivery::Outcome::Dead:
            updated = co_await tx.query(kNackDead, pg::Param::uuid(lease.id.bytes), int4(failed.attempts));
            break;
        case queue::FailedDelivery::Outcome::DeadLetter:
            updated = co_await tx.query(kNackDeadLetter, pg::Param::uuid(lease.id.bytes));
            break;
    }
    co_return pg::done(std::move(updated));
}

// --- heartbeat -----------------------------------------------------------------

asio::awaitable<Status> PostgresQueue::heartbeat(Lease lease) {
    const obs::Field fields[] = {{"queue"sv, obs::text(lease.queue)}, "job.id"sv};
    co_return co_await kObserver.run("heartbeat", fields, [&](const obs::Span& span) {
        record_job_id(span, lease);
        return heartbeat_impl(std::move(lease));
    });
}

asio::awaitable<Status> PostgresQueue::heartbeat_impl(Lease lease) {
    auto conn = pg::mapped(co_await pool_->acquire());
    if (!conn) co_return std::move(conn).error();
    auto extended = pg::any_row(
        co_await conn->query(kHeartbeat, pg::Param::uuid(lease.id.bytes), pg::Param::uuid(lease.lease_token)));
    if (!extended) co_return std::move(extended).error();
    if (*extended) co_return ok();
    co_return co_await lease_lost_or_gone(*conn, lease.id);
}

// --- depth ---------------------------------------------------------------------

asio::awaitable<Result<QueueDepth>> PostgresQueue::depth(std::string queue) {
    co_return co_await kObserver.run("depth", {"queue"sv, obs::text(queue)},
                                     [&](const obs::Span&) { return depth_impl(std::move(queue)); });
}

asio::awaitable<Result<QueueDepth>> PostgresQueue::depth_impl(std::string queue) {
    if (auto bad = queue::validate_queue_name(queue, true)) co_return *bad;
    auto counts =
        pg::one<std::int64_t, std::int64_t, std::int64_t>(co_await pool_->query(kDepth, namespaced_key(ns_, queue)));
    if (!counts) co_return std::move(counts).error();
    const auto [visible, in_flight, delayed] = *counts;
    co_return QueueDepth{count_column(visible), count_column(in_flight), count_column(delayed)};
}

}  // namespace kelto
