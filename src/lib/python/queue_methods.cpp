// The queue methods of KeltoClient: one entry each (see method_table.hpp).
// Python never sees a Lease: queue_dequeue keeps it in the client's
// LeaseTable under a fresh receipt, and ack, nack and heartbeat take the
// receipt and look the lease up again.
#include <atomic>

#include "lib/kelto.hpp"
#include "lib/python/method_table.hpp"
#include "lib/python/py_values.hpp"
#include "lib/python/records.hpp"
#include "lib/python/seconds.hpp"
#include "queue/lease_table.hpp"
#include "queue/queue.hpp"
#include "queue/queue_rules.hpp"

namespace kelto::py {
namespace {


std::shared_ptr<Queue> queue_of(const ClientHandles& c) { return c.kelto->get<Queue>(); }

Error unknown_receipt() { return Error::precondition("unknown receipt: the lease was lost"); }

double epoch_millis(EpochTime t) {
    return (static_cast<double>(t.secs()) + static_cast<double>(t.subsec_nanos()) / 1e9) * 1000.0;
}

// --- operations (where the call runs; none holds the table's lock across an await) ---

// The store's own enqueue, its arguments converted first: no coroutine of
// the call's own around it (an in-memory enqueue is the whole call).
CallRoad<JobId> enqueue_road(const std::shared_ptr<Queue>& queue, std::string name, std::string payload,
                             std::optional<std::uint32_t> max_attempts, std::optional<std::string> dedup_id,
                             std::optional<double> delay_seconds) {
    EnqueueOptions options;
    if (delay_seconds) {
        auto delay = seconds_to_duration("delay_seconds", *delay_seconds);
        if (!delay) return on(queue, detail::refused<asio::awaitable<Result<JobId>>>(std::move(delay).error()));
        options.delay = *delay;
    }
    // No range check here: the queue refuses 0 and values above its maximum.
    options.max_attempts = max_attempts.value_or(queue::kDefaultMaxAttempts);
    options.dedup_id = std::move(dedup_id);
    return on(queue, queue->enqueue(std::move(name), std::move(payload), std::move(options)));
}

asio::awaitable<Result<std::optional<JobRecord>>> dequeue_op(ClientHandles c, std::string name,
                                                             double visibility_seconds, double wait_seconds) {
    auto visibility = seconds_to_duration("visibility_seconds", visibility_seconds);
    if (!visibility) co_return std::move(visibility).error();
    auto wait = seconds_to_duration("wait_seconds", wait_seconds);
    if (!wait) co_return std::move(wait).error();
    auto leased = co_await queue_of(c)->dequeue(std::move(name), DequeueTiming{*visibility, *wait});
    if (!leased) co_return std::move(leased).error();
    if (!*leased) co_return std::optional<JobRecord>{};
    Lease& lease = **leased;
    // Only uniqueness matters: a relaxed increment is enough.
    const std::uint64_t counter = c.receipt_counter->fetch_add(1, std::memory_order_relaxed);
    JobRecord job;
    job.id = lease.id.to_string();
    job.receipt = mint_receipt(lease.id, counter);
    job.payload = std::move(lease.payload);
    job.attempt = lease.attempt;
    job.max_attempts = lease.max_attempts;
    job.leased_until_ms = epoch_millis(lease.leased_until);
    job.queue = lease.queue;
    c.leases->insert_after_pruning(job.receipt, std::move(lease), wall_clock_now());
    co_return std::optional<JobRecord>(std::move(job));
}

asio::awaitable<Result<Unit>> ack_op(ClientHandles c, std::string receipt) {
    auto lease = c.leases->take(receipt);
    if (!lease) co_return Unit{};  // unknown, settled or pruned: nothing to do
    auto done = co_await queue_of(c)->ack(*lease);
    // A failed ack (the database was unreachable, say) left the job leased:
    // the receipt stays usable, so a retry does not report a success that
    // never happened.
    if (!done) c.leases->put_back(std::move(receipt), std::move(*lease));
    co_return done;
}

asio::awaitable<Result<Unit>> nack_op(ClientHandles c, std::string receipt, std::optional<double> retry_seconds) {
    // The argument is checked before the receipt is spent, so a bad value
    // does not cost the caller its lease.
    std::optional<Duration> retry_in;
    if (retry_seconds) {
        auto d = seconds_to_duration("retry_seconds", *retry_seconds);
        if (!d) co_return std::move(d).error();
        retry_in = *d;
    }
    auto lease = c.leases->take(receipt);
    if (!lease) co_return unknown_receipt();
    auto done = co_await queue_of(c)->nack(*lease, retry_in);
    // A lost or vanished lease is final; any other failure left the job
    // leased to this client, which may try again.
    if (!done && done.error().kind() != Error::Kind::Precondition && done.error().kind() != Error::Kind::NotFound)
        c.leases->put_back(std::move(receipt), std::move(*lease));
    co_return done;
}

asio::awaitable<Result<Unit>> heartbeat_op(ClientHandles c, std::string receipt) {
    auto lease = c.leases->copy(receipt);
    if (!lease) co_return unknown_receipt();
    auto done = co_await queue_of(c)->heartbeat(*lease);
    if (!done) co_return done;
    // The entry's stamp becomes the time of this heartbeat (it ages from here).
    c.leases->refresh(receipt, lease->id, lease->lease_token, wall_clock_now());
    co_return Unit{};
}

// --- results (under the interpreter lock, on the completion path) ---

PyObject* job_to_py(std::optional<JobRecord> job) {
    if (!job) Py_RETURN_NONE;
    return make_record(std::move(*job));
}
PyObject* job_id_to_py(JobId id) {
    const auto text = uuid_chars(id.bytes);
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}
PyObject* depth_to_py(QueueDepth d) { return make_record(QueueDepthRecord{d.visible, d.in_flight, d.delayed}); }

const auto kQueueMethods = std::tuple{
    method("queue_depth", params(required<Text>("queue")),
           // Counts walk the queue's jobs, however many: the runtime road.
           [](const ClientHandles& c, std::string queue) { return queue_of(c)->depth(std::move(queue)); },
           &depth_to_py,
           "Approximate counts of `queue`'s jobs: `visible` (ready to lease), `in_flight`\n"
           "(leased) and `delayed` (not yet due). Pass a dead-letter queue's name (the queue's\n"
           "name followed by \".dlq\") to gauge its backlog without leasing its jobs: every job\n"
           "of a dead-letter queue counts as `visible`, so `visible` is its size."),
    method("queue_enqueue",
           params(required<Text>("queue"), required<Text>("payload"), optional<OptionalU32>("max_attempts"),
                  optional<OptionalText>("dedup_id"), optional<OptionalSeconds>("delay_seconds")),
           [](const ClientHandles& c, std::string queue, std::string payload, std::optional<std::uint32_t> max_attempts,
              std::optional<std::string> dedup_id, std::optional<double> delay_seconds) {
               return enqueue_road(queue_of(c), std::move(queue), std::move(payload), max_attempts,
                                   std::move(dedup_id), delay_seconds);
           },
           &job_id_to_py),
    method("queue_dequeue",
           params(required<Text>("queue"), required<Seconds>("visibility_seconds"), required<Seconds>("wait_seconds")),
           [](const ClientHandles& c, std::string queue, double visibility_seconds, double wait_seconds) {
               // A dequeue that may wait polls: inline only without a wait.
               return on(queue_of(c), dequeue_op(c, std::move(queue), visibility_seconds, wait_seconds),
                         wait_seconds == 0);
           },
           &job_to_py,
           "Lease one job, long-polling up to `wait_seconds`. Returns a `Job` (settle it with\n"
           "`queue_ack`/`queue_nack`/`queue_heartbeat` by `job.receipt`) or `None`."),
    method("queue_ack", params(required<Text>("receipt")),
           [](const ClientHandles& c, std::string receipt) { return on(queue_of(c), ack_op(c, std::move(receipt))); },
           &result::unit,
           "Ack a leased job by its `receipt` (idempotent: a no-op if already settled)."),
    method("queue_nack", params(required<Text>("receipt"), optional<OptionalSeconds>("retry_seconds")),
           [](const ClientHandles& c, std::string receipt, std::optional<double> retry_seconds) {
               return on(queue_of(c), nack_op(c, std::move(receipt), retry_seconds));
           },
           &result::unit,
           "Nack a leased job by its `receipt`. Raises `Precondition` if the receipt is unknown\n"
           "(the lease was lost; stop working on this job)."),
    method("queue_heartbeat", params(required<Text>("receipt")),
           [](const ClientHandles& c, std::string receipt) {
               return on(queue_of(c), heartbeat_op(c, std::move(receipt)));
           },
           &result::unit,
           "Extend the lease on a job leased by this client by one visibility timeout, so a\n"
           "handler that may outlive its visibility window is not redelivered mid-flight.\n"
           "Raises `Precondition` if the receipt is unknown (the lease was lost)."),
};

}  // namespace

std::span<const PyMethodDef> queue_methods() { return method_defs<kQueueMethods>(); }

}  // namespace kelto::py
