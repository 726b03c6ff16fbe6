// The job queue: opaque payloads in named queues, each job handed to one
// worker at a time under a lease, retried with backoff after a failed
// delivery and dead-lettered to "<queue>.dlq" when its attempts are spent.
#pragma once

#include <asio/awaitable.hpp>

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "backend/backend.hpp"
#include "common/duration.hpp"
#include "common/error.hpp"
#include "common/uuid.hpp"

namespace kelto {

// Payloads are byte strings held in std::string (NUL bytes included).
using Bytes = std::string;

// A point on the wall clock as the time since the Unix epoch; a point before
// the epoch is given as the epoch.
using EpochTime = Duration;

// The id of a job. Text form: 36 lowercase hyphenated characters (8-4-4-4-12).
struct JobId {
    Uuid bytes{};

    // A fresh version-4 id (random_uuid_v4). Fails with Backend "random
    // source failed: ..." (not retryable). Thread-safe.
    static Result<JobId> random_v4();
    // The 36-character text form (either case); nullopt for anything else.
    static std::optional<JobId> parse(std::string_view text) noexcept;

    std::string to_string() const;
    auto operator<=>(const JobId&) const = default;
};

struct JobIdHash {
    std::size_t operator()(const JobId& id) const noexcept;
};

// The options of one enqueue.
struct EnqueueOptions {
    std::optional<std::string> dedup_id;  // absent: no deduplication; "" is a valid id
    Duration delay;                       // how long until the job becomes available; 0: at once
    std::uint32_t max_attempts = 5;       // deliveries before the job is dead-lettered (1..1000)
    std::optional<JobId> job_id;          // absent: a fresh version-4 id
};

// The two durations of a dequeue, named so the call sites cannot swap them.
struct DequeueTiming {
    Duration visibility;  // the lease length; more than 0 and at most 43,200 s
    Duration wait;        // how long to poll for a job; shortened to 20 s
};

// What a dequeue hands out; ack, nack and heartbeat take it back and read
// only its id and lease_token (nack also its queue).
struct Lease {
    JobId id;
    std::string queue;          // as the caller names it: no namespace; "<queue>.dlq" for a dead letter
    Bytes payload;              // exactly as enqueued
    std::uint32_t attempt = 1;  // this delivery's number: failed deliveries so far + 1
    std::uint32_t max_attempts = 1;
    EpochTime leased_until;     // when the lease ends, as fixed at the claim
    Uuid lease_token{};         // fresh at each claim; only its holder may settle or extend the lease
};

enum class JobStatus : std::uint8_t { Available, Leased, Done, Dead };

// "available", "leased", "done", "dead": the stored names.
std::string_view job_status_name(JobStatus status) noexcept;
std::optional<JobStatus> job_status_from_name(std::string_view name) noexcept;

// Counts over the jobs of one queue; done and dead jobs count in none.
struct QueueDepth {
    std::uint64_t visible = 0;    // due available jobs, and leases that ran out but were not reclaimed
    std::uint64_t in_flight = 0;  // leases still running
    std::uint64_t delayed = 0;    // available jobs not yet due
    bool operator==(const QueueDepth&) const = default;
};

// Every operation validates before touching storage. Implementations are safe
// to call concurrently from any runtime thread (and, on PostgreSQL, from any
// number of processes); a job is leased to at most one holder at a time.
class PostgresQueue;

class Queue : public Backend {
public:
    Primitive primitive() const noexcept override { return Primitive::Queue; }

    // This queue as a PostgreSQL one, for a caller holding a transaction on
    // the same database that must enqueue inside it rather than wait for a
    // second connection (the scheduler's tick); null for other queues.
    virtual PostgresQueue* as_postgres() noexcept { return nullptr; }

    // Stores a new available job, or returns the id of an existing one (a live
    // dedup slot, or a given id already in this queue). Fails with the
    // validation errors, Precondition "requested job id already exists for
    // another queue", and storage errors.
    virtual asio::awaitable<Result<JobId>> enqueue(std::string queue, Bytes payload, EnqueueOptions options) = 0;
    // Reclaims the queue's expired leases, then leases its earliest due job,
    // polling every 200 ms until `timing.wait` (at most 20 s) has passed;
    // nullopt when none came. Dead-letter names ("<queue>.dlq") are accepted.
    // Only a zero wait is within completes_inline(): it claims once.
    virtual asio::awaitable<Result<std::optional<Lease>>> dequeue(std::string queue, DequeueTiming timing) = 0;
    // Marks the job done if the lease is still current; succeeds either way
    // (only storage errors fail it).
    virtual asio::awaitable<Status> ack(Lease lease) = 0;
    // Records a failed delivery: retry after `retry_in` (or the backoff delay),
    // dead-letter, or park as dead. Fails with Invalid for retry_in above
    // 43,200 s, Precondition "lease lost: another worker owns this job",
    // NotFound when the job is gone, and storage errors.
    virtual asio::awaitable<Status> nack(Lease lease, std::optional<Duration> retry_in) = 0;
    // Moves the lease end to now + the visibility given at the claim. Fails
    // like nack (lease lost / NotFound) and with storage errors.
    virtual asio::awaitable<Status> heartbeat(Lease lease) = 0;
    // The queue's counts at this moment. Dead-letter names are accepted.
    virtual asio::awaitable<Result<QueueDepth>> depth(std::string queue) = 0;
};

template <>
inline constexpr Primitive primitive_of<Queue> = Primitive::Queue;

}  // namespace kelto
