/*
 * Keeps schedules in the kelto_schedules table, keyed by name and app, where app holds the
 * client's namespace. Each public operation runs its _impl inside an observer span. cron upserts a
 * recurring row, at inserts a one-shot row whose name comes from a fresh job id, cancel deletes a
 * row, and list pages through rows in name order. A tick runs in one transaction: it locks due
 * rows with FOR UPDATE SKIP LOCKED, so concurrent ticks take disjoint rows, enqueues each firing
 * (on the same transaction when the queue lives on this pool), then reschedules or deletes each
 * row, and the transaction's finish decides whether all of it is kept.
 */
#include "schedule/postgres_scheduler.hpp"

#include <algorithm>
#include <climits>
#include <utility>
#include <vector>

#include "common/keys.hpp"
#include "obs/observe.hpp"
#include "pg/pool.hpp"
#include "pg/row_reader.hpp"
#include "pg/transaction.hpp"
#include "queue/postgres_queue.hpp"
#include "queue/queue_rules.hpp"
#include "schedule/schedule_rules.hpp"

namespace kelto {
namespace {

// Target, field names and primitive that tag every span these operations record.
constexpr std::string_view kTarget = "keltolib::schedule::postgres";
constexpr std::string_view kNameField = "schedule.name";
constexpr std::string_view kQueueField = "schedule.queue";
constexpr obs::Observer kObserver(kTarget, Primitive::Schedule);

// A conflict on (name, app) overwrites the row completely: a former one-shot becomes recurring,
// and its job_id and last_run are cleared. Parameters are name, expression, namespaced queue,
// payload, first run, app and max attempts.
constexpr const char* kUpsertCron =
    "INSERT INTO kelto_schedules (name, kind, cron_expr, target_queue, payload, job_id, next_run, app, max_attempts) "
    "VALUES ($1, 'cron', $2, $3, $4, NULL, $5, $6, $7) ON CONFLICT (name, app) DO UPDATE SET kind = 'cron', "
    "cron_expr = EXCLUDED.cron_expr, target_queue = EXCLUDED.target_queue, payload = EXCLUDED.payload, "
    "job_id = NULL, next_run = EXCLUDED.next_run, last_run = NULL, max_attempts = EXCLUDED.max_attempts";
// Has no ON CONFLICT clause, so a name already stored for this app makes the insert fail.
constexpr const char* kInsertAt =
    "INSERT INTO kelto_schedules (name, kind, cron_expr, target_queue, payload, job_id, next_run, app, max_attempts) "
    "VALUES ($1, 'at', NULL, $2, $3, $4, $5, $6, $7)";
// RETURNING makes the delete yield a row only when one existed, which is what cancel reports.
constexpr const char* kCancel = "DELETE FROM kelto_schedules WHERE name = $1 AND app = $2 RETURNING name";
// A NULL $2 lists from the start; otherwise the listing resumes strictly after the cursor, in the
// column's text ordering.
constexpr const char* kList =
    "SELECT name, kind, cron_expr, target_queue, next_run, last_run FROM kelto_schedules "
    "WHERE app = $1 AND ($2::text IS NULL OR name > $2) ORDER BY name LIMIT $3";
// $1 is the batch size and $2 the app. Lateness is measured by the database's clock. SKIP LOCKED
// passes over rows that another tick's open transaction holds instead of waiting for them, and
// rows beyond the batch wait for a later tick, oldest first.
constexpr const char* kClaim =
    "SELECT name, app, kind, cron_expr, target_queue, payload, job_id, next_run, max_attempts, "
    "EXTRACT(EPOCH FROM (now() - next_run))::float8 AS lateness FROM kelto_schedules "
    "WHERE next_run <= now() AND app = $2 ORDER BY next_run FOR UPDATE SKIP LOCKED LIMIT $1";
// In PostgreSQL, now() is the start time of the tick's transaction, so every row settled by one
// tick gets the same last_run.
constexpr const char* kReschedule = "UPDATE kelto_schedules SET last_run = now(), next_run = $2 WHERE name = $1 AND app = $3";
constexpr const char* kRemove = "DELETE FROM kelto_schedules WHERE name = $1 AND app = $2";

constexpr std::int64_t kMicrosPerSec = 1'000'000;

// The server keeps microseconds; anything finer is dropped (one-shot times
// come in whole milliseconds, cron firings in whole minutes).
pg::Timestamp to_timestamp(ScheduleTime t) {
    // Keeps secs * 1'000'000 plus up to 999'999 microseconds inside int64: the bound is
    // 9'223'372'036'853 seconds, one below INT64_MAX / 10^6.
    constexpr std::int64_t kMaxSecs = INT64_MAX / kMicrosPerSec - 1;
    const std::int64_t secs = std::clamp<std::int64_t>(t.secs, -kMaxSecs, kMaxSecs);
    // Division truncates, so 1'500 ns past the second is stored as 1 µs.
    return pg::Timestamp(std::chrono::microseconds(secs * kMicrosPerSec + t.nanos / 1000));
}

ScheduleTime from_timestamp(pg::Timestamp t) {
    const std::int64_t us = t.time_since_epoch().count();
    std::int64_t secs = us / kMicrosPerSec;
    std::int64_t rem = us % kMicrosPerSec;
    // Floors negative values: -1 µs gives secs -1 and rem 999'999, which becomes nanos
    // 999'999'000.
    if (rem < 0) rem += kMicrosPerSec, --secs;
    return ScheduleTime{secs, static_cast<std::uint32_t>(rem * 1000)};
}

// The column holds INT; nothing above its range is stored.
std::optional<std::int32_t> stored_max_attempts(std::optional<std::uint32_t> v) {
    if (!v) return std::nullopt;
    // Values above INT32_MAX are stored as INT32_MAX; 3'000'000'000 becomes 2'147'483'647.
    return static_cast<std::int32_t>(std::min<std::uint32_t>(*v, INT32_MAX));
}

// One claimed row of a tick.
struct DueRow {
    std::string name;
    std::string kind;
    std::optional<std::string> cron_expr;
    std::string target_queue;
    Bytes payload;
    std::optional<pg::Uuid> job_id;
    ScheduleTime next_run;
    std::optional<std::int32_t> max_attempts;
    // Seconds between next_run and the database's now(), as kClaim computes them.
    double lateness = 0;
};

// A claimed row as kClaim lists it (its app is the caller's namespace).
using DueColumns = pg::Columns<std::string, pg::Skip, std::string, std::optional<std::string>, std::string, pg::Bytea,
                               std::optional<pg::Uuid>, pg::Timestamp, std::optional<std::int32_t>, double>;

Result<std::vector<DueRow>> read_due_rows(pg::DbResult<pg::Rows> rows) {
    std::vector<DueRow> out;
    // Reserves only when the query succeeded; a failed result still goes to each, which passes its
    // error through.
    if (rows) out.reserve(static_cast<std::size_t>(rows->size()));
    auto read = DueColumns::each(std::move(rows), [&](std::string name, pg::Skip, std::string kind,
                                                      std::optional<std::string> expr, std::string queue,
                                                      Bytes payload, std::optional<pg::Uuid> job_id,
                                                      pg::Timestamp next_run, std::optional<std::int32_t> max_attempts,
                                                      double lateness) {
        // The app column is skipped because kClaim already filters on the namespace.
        out.push_back(DueRow{std::move(name), std::move(kind), std::move(expr), std::move(queue), std::move(payload),
                             job_id, from_timestamp(next_run), max_attempts, lateness});
    });
    if (!read) return std::move(read).error();
    return out;
}

// The parsed expression of a recurring row; none for one-shots and for
// recurring rows whose expression is missing or no longer parses.
std::optional<CronExpr> row_expression(const DueRow& row) {
    if (row.kind != "cron" || !row.cron_expr) return std::nullopt;
    auto parsed = parse_cron(*row.cron_expr);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

EnqueueOptions job_options(const DueRow& row, std::string_view ns) {
    EnqueueOptions options;
    // An absent value takes the schedule default, and a negative stored value becomes 0.
    options.max_attempts = !row.max_attempts ? schedule::kDefaultMaxAttempts
                           : *row.max_attempts < 0 ? 0u
                                                   : static_cast<std::uint32_t>(*row.max_attempts);
    // One-shots fire with their stored id. Recurring rows build one from namespace, name and
    // next_run, so an occurrence retried after a rolled-back tick uses the same inputs.
    options.job_id = row.job_id ? JobId{*row.job_id} : schedule::tick_job_id(ns, row.name, row.next_run);
    return options;
}

}  // namespace

PostgresScheduler::PostgresScheduler(std::string ns, std::shared_ptr<pg::Pool> pool, std::shared_ptr<Queue> queue)
    : PostgresScheduler(std::move(ns), std::move(pool), std::move(queue), system_schedule_time) {}

namespace {

// The client's queue when it keeps its jobs in the database of `pool`.
PostgresQueue* queue_on(Queue& queue, const pg::Pool& pool) {
    PostgresQueue* pg_queue = queue.as_postgres();
    // queue_in_tick_ stays null for a queue that is not on PostgreSQL, or that is on PostgreSQL
    // but uses another pool.
    return pg_queue && pg_queue->runs_on(pool) ? pg_queue : nullptr;
}

}  // namespace

PostgresScheduler::PostgresScheduler(std::string ns, std::shared_ptr<pg::Pool> pool, std::shared_ptr<Queue> queue,
                                     ScheduleClock clock)
    : ns_(std::move(ns)),
      pool_(std::move(pool)),
      queue_(std::move(queue)),
      queue_in_tick_(queue_on(*queue_, *pool_)),
      clock_(std::move(clock)) {}

// --- cron, at --------------------------------------------------------------

asio::awaitable<Status> PostgresScheduler::cron(std::string name, std::string expr, std::string queue, Bytes payload,
                                               std::optional<std::uint32_t> max_attempts) {
    co_return co_await kObserver.run(
        "cron", {kNameField, obs::text(name)}, {kQueueField, obs::text(queue)}, [&](const obs::Span&) {
            // The lambda moves the arguments out of the coroutine frame, which outlives the
            // awaited run.
            return cron_impl(std::move(name), std::move(expr), std::move(queue), std::move(payload), max_attempts);
        });
}

asio::awaitable<Status> PostgresScheduler::cron_impl(std::string name, std::string expr, std::string queue,
                                                    Bytes payload, std::optional<std::uint32_t> max_attempts) {
    // The time returned here is stored as the row's first next_run.
    auto first = schedule::check_cron(name, expr, queue, payload, max_attempts, clock_());
    if (!first) co_return std::move(first).error();
    // pg::done reduces the query result to a Status.
    co_return pg::done(co_await pool_->query(kUpsertCron, std::move(name), std::move(expr), namespaced_key(ns_, queue),
                                             pg::Param::bytes(std::move(payload)),
                                             pg::Param::timestamp(to_timestamp(*first)), ns_,
                                             stored_max_attempts(max_attempts)));
}

asio::awaitable<Result<JobId>> PostgresScheduler::at(ScheduleTime when, std::string queue, Bytes payload,
                                                     std::optional<std::uint32_t> max_attempts) {
    // The id comes first so that the span names the one-shot from the start.
    auto id = JobId::random_v4();
    obs::Field name_field(kNameField);
    // When id generation failed, the span field carries a name with no value, and at_impl then
    // reports the error inside the span.
    if (id) name_field = obs::Field(kNameField, obs::FieldValue(schedule::at_name(*id)));
    co_return co_await kObserver.run("at", std::move(name_field), {kQueueField, obs::text(queue)},
                                     [&](const obs::Span&) {
                                         return at_impl(std::move(id), when, std::move(queue), std::move(payload),
                                                        max_attempts);
                                     });
}

asio::awaitable<Result<JobId>> PostgresScheduler::at_impl(Result<JobId> id, ScheduleTime when, std::string queue,
                                                          Bytes payload, std::optional<std::uint32_t> max_attempts) {
    if (!id) co_return id;
    if (auto bad = schedule::check_at(when, queue, payload, max_attempts, clock_())) co_return *bad;
    // The row's name and its job_id both come from the same random id.
    auto stored = pg::done(co_await pool_->query(kInsertAt, schedule::at_name(*id), namespaced_key(ns_, queue),
                                                 pg::Param::bytes(std::move(payload)), pg::Param::uuid(id->bytes),
                                                 pg::Param::timestamp(to_timestamp(when)), ns_,
                                                 stored_max_attempts(max_attempts)));
    if (!stored) co_return std::move(stored).error();
    co_return id;
}

// --- cancel, list ------------------------------------------------------------

asio::awaitable<Result<bool>> PostgresScheduler::cancel(std::string name) {
    co_return co_await kObserver.run("cancel", {kNameField, obs::text(name)},
                                     [&](const obs::Span&) { return cancel_impl(std::move(name)); });
}

asio::awaitable<Result<bool>> PostgresScheduler::cancel_impl(std::string name) {
    co_return pg::any_row(co_await pool_->query(kCancel, std::move(name), ns_));
}

asio::awaitable<Result<SchedulePage>> PostgresScheduler::list(std::optional<std::string> cursor, std::uint32_t limit) {
    // The count field is declared without a value.
    co_return co_await kObserver.run("list", obs::Field("schedule.count"),
                                     [&](const obs::Span&) { return list_impl(std::move(cursor), limit); });
}

asio::awaitable<Result<SchedulePage>> PostgresScheduler::list_impl(std::optional<std::string> cursor,
                                                                   std::uint32_t limit) {
    // The clamped limit goes into the LIMIT parameter as int64.
    const std::uint32_t effective = schedule::clamp_list_limit(limit);
    SchedulePage page;
    auto read = pg::each<std::string, std::string, std::optional<std::string>, std::string, pg::Timestamp,
                         std::optional<pg::Timestamp>>(
        co_await pool_->query(kList, ns_, std::move(cursor), pg::Param::int64(effective)),
        [&](std::string name, std::string kind, std::optional<std::string> expr, std::string queue,
            pg::Timestamp next_run, std::optional<pg::Timestamp> last_run) {
            ScheduleInfo info{std::move(name), std::nullopt, strip_namespace(ns_, queue), from_timestamp(next_run),
                              std::nullopt};
            // A recurring row whose expression is NULL is listed with an empty string; one-shots
            // list no expression.
            if (kind == "cron") info.cron_expr = expr.value_or(std::string());
            if (last_run) info.last_run = from_timestamp(*last_run);
            page.items.push_back(std::move(info));
        });
    if (!read) co_return std::move(read).error();
    // A page filled exactly to the limit gets a cursor, even if no rows follow.
    if (page.items.size() == effective) page.cursor = page.items.back().name;
    co_return page;
}

// --- tick --------------------------------------------------------------------

asio::awaitable<Result<std::uint64_t>> PostgresScheduler::tick() {
    co_return co_await kObserver.run("tick", obs::Field("schedule.fired"), [&](const obs::Span&) { return tick_impl(); });
}

asio::awaitable<Result<std::uint64_t>> PostgresScheduler::tick_impl() {
    // Row locks taken by kClaim last until finish ends this transaction.
    auto tx = co_await pg::Transaction::begin(*pool_);
    if (!tx) co_return std::move(tx).error();
    // A failed tick settles nothing: its rows are due again for the next.
    auto fired = co_await tick_in_transaction(*tx);
    co_return co_await tx->finish(std::move(fired));
}

asio::awaitable<Result<JobId>> PostgresScheduler::fire(pg::Transaction& tx, std::string_view stored_queue,
                                                       Bytes payload, EnqueueOptions options) {
    std::string queue = strip_namespace(ns_, stored_queue);
    // A queue on this pool enqueues on the tick's own connection: waiting for
    // a second one while holding the first could wait for ever once the
    // server lets the pool have only one.
    if (queue_in_tick_) co_return co_await queue_in_tick_->enqueue_in(tx, std::move(queue), std::move(payload), options);
    // An enqueue through another pool or queue is not part of the tick's transaction and is not
    // undone if the tick fails; the retried occurrence meets that job again under the same id.
    co_return co_await queue_->enqueue(std::move(queue), std::move(payload), std::move(options));
}

asio::awaitable<Result<std::uint64_t>> PostgresScheduler::tick_in_transaction(pg::Transaction& tx) {
    // kTickBatch caps how many rows one tick claims.
    auto due = read_due_rows(co_await tx.query(kClaim, pg::Param::int64(kTickBatch), ns_));
    if (!due) co_return std::move(due).error();

    // The database decided what is due; the process clock measures recurring
    // lateness and finds next firings.
    const ScheduleTime now = clock_();
    std::uint64_t fired = 0;
    for (const DueRow& row : *due) {
        const std::optional<CronExpr> expr = row_expression(row);
        // Uses the database-measured lateness, unlike the in-process scheduler's whole-second
        // count.
        const double lateness = schedule::tick_lateness(expr ? &*expr : nullptr, now, row.lateness);
        if (schedule::fires_at(lateness)) {
            auto id = co_await fire(tx, row.target_queue, row.payload, job_options(row, ns_));
            // A job already dead-lettered out of its queue still is this
            // occurrence's job: the occurrence was fired before.
            if (!id && !(id.error() == queue::id_in_another_queue())) co_return std::move(id).error();
            ++fired;
        }
        std::optional<ScheduleTime> next;
        // Takes a fresh clock reading, made after the enqueue, rather than reusing now.
        if (expr) next = schedule::next_run_after(*expr, clock_(), row.next_run);
        // Starts as an empty row set only so that the variable holds a value before either branch
        // assigns it.
        pg::DbResult<pg::Rows> settled = pg::Rows();
        if (next) settled = co_await tx.query(kReschedule, row.name, pg::Param::timestamp(to_timestamp(*next)), ns_);
        else settled = co_await tx.query(kRemove, row.name, ns_);
        // Any failed reschedule or delete fails the whole tick, and with it every enqueue made on
        // this transaction.
        if (auto st = pg::done(std::move(settled)); !st) co_return std::move(st).error();
    }
    co_return fired;
}

}  // namespace kelto
