// The in-process job queue: every job and dedup slot in maps behind one lock,
// private to the process and lost with it. Stored times are read from a
// monotonic clock; only a lease's reported end is wall-clock time.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "common/seeded_hash.hpp"
#include "common/store_mutex.hpp"
#include "common/sweep_slices.hpp"
#include "queue/job_table.hpp"
#include "queue/queue.hpp"
#include "queue/queue_rules.hpp"

namespace kelto {

// Each operation validates first and does its map work in one critical
// section that never spans a suspension; only a waiting dequeue suspends
// (between claims). Claims find a queue's next due job through a per-queue
// index, never by walking every job; maintain works in slices and lets go of
// the lock between two. Thread-safe; records no spans or metrics.
class MemoryQueue final : public Queue {
public:
    using Instant = std::chrono::steady_clock::time_point;
    using Clock = std::function<Instant()>;

    MemoryQueue(std::string ns, Duration dedup_window, Duration retention);
    // With a clock of the caller's, which must be monotonic (tests move it by
    // hand). A dequeue's wait is always measured in real time.
    MemoryQueue(std::string ns, Duration dedup_window, Duration retention, Clock clock);

    std::string_view provider() const noexcept override { return "memory"; }
    bool durable() const noexcept override { return false; }
    std::string_view caveats() const noexcept override { return "in-process, not durable"; }
    bool completes_inline() const noexcept override { return true; }
    // Removes done jobs past the retention, reclaims expired leases of every
    // queue and drops expired dedup slots, a slice at a time; always succeeds.
    asio::awaitable<Status> maintain() override;

    // Fail only with the validation errors, enqueue's existing-id Precondition
    // and the lease errors of nack and heartbeat (and a dequeue cancelled
    // while it waits, with Error::cancelled()).
    asio::awaitable<Result<JobId>> enqueue(std::string queue, Bytes payload, EnqueueOptions options) override;
    asio::awaitable<Result<std::optional<Lease>>> dequeue(std::string queue, DequeueTiming timing) override;
    asio::awaitable<Status> ack(Lease lease) override;
    asio::awaitable<Status> nack(Lease lease, std::optional<Duration> retry_in) override;
    asio::awaitable<Status> heartbeat(Lease lease) override;
    asio::awaitable<Result<QueueDepth>> depth(std::string queue) override;

    // Jobs held, in any state. Thread-safe.
    std::size_t job_count() const;
    // Dedup slots held, expired ones not yet removed included. Thread-safe.
    std::size_t dedup_count() const;
    // Tests: entries one slice of maintain looks at, and a hook it runs
    // between two slices without the lock. Call before any maintain.
    void slice_sweeps(std::size_t size, std::function<void()> between) { slices_.set(size, std::move(between)); }

private:
    struct Job {
        std::string queue;                      // stored name
        std::shared_ptr<const Bytes> payload;   // shared so a claim copies it outside the lock
        JobStatus status = JobStatus::Available;
        std::uint32_t attempts = 0;
        std::uint32_t max_attempts = 1;
        Instant available_at{};
        std::optional<Instant> leased_until;
        std::optional<Uuid> lease_token;
        std::optional<Duration> lease_secs;
        std::optional<Instant> completed_at;
    };
    struct DedupKey {
        std::string queue;
        std::string dedup_id;
        bool operator==(const DedupKey&) const = default;
    };
    // Keyed by a random seed per map, so callers cannot aim collisions at them.
    struct KeyedHash {
        SeededHash sip;
        std::size_t operator()(const DedupKey& key) const noexcept;
    };
    using TimeIndex = std::set<std::pair<Instant, JobId>>;
    // The jobs of one stored queue that a claim, reclaim or depth looks at.
    struct QueueIndex {
        TimeIndex ready;   // available jobs by available_at
        TimeIndex leases;  // leased jobs by leased_until
    };
    struct DedupSlot {
        JobId job_id;
        Instant expires_at;
    };
    // What a claim takes out of the lock to build the lease from.
    struct Claimed {
        JobId id;
        std::string stored_queue;
        std::shared_ptr<const Bytes> payload;
        std::uint32_t attempt;
        std::uint32_t max_attempts;
        EpochTime leased_until;
        Uuid token;
    };

    // All below run with mutex_ held.
    void index(const JobId& id, const Job& job);
    void unindex(const JobId& id, const Job& job);
    void reclaim_expired(const std::string& stored_queue, Instant now);
    void reclaim_one(const JobId& id, Instant now);
    static void record_failure(Job& job, const queue::FailedDelivery& failed, Instant retry_at, Instant now);
    std::optional<Claimed> claim(const std::string& stored_queue, Duration visibility, const Uuid& token);

    Result<JobId> enqueue_now(const std::string& queue, Bytes payload, const EnqueueOptions& options);
    void ack_now(const Lease& lease);
    Status nack_now(const Lease& lease, const std::optional<Duration>& retry_in);
    Status heartbeat_now(const Lease& lease);
    Result<QueueDepth> depth_now(const std::string& queue);
    void maintain_now();
    // One slice of each pass of maintain (mutex_ held); whether the pass has more to do.
    bool remove_done_slice(Instant cutoff, std::vector<std::shared_ptr<const Bytes>>& payloads);
    bool reclaim_slice(Instant now, std::optional<std::string>& from);
    Lease to_lease(Claimed c) const;

    std::string ns_;
    Duration dedup_window_;
    Duration retention_;
    Clock clock_;
    mutable StoreMutex mutex_;
    JobTable<Job> jobs_;
    std::unordered_map<DedupKey, DedupSlot, KeyedHash> dedup_;
    // By stored name, in order, so that a sliced reclaim goes on where it stopped;
    // only queues with indexed jobs.
    std::map<std::string, QueueIndex, std::less<>> queues_;
    TimeIndex done_;  // done jobs by completed_at
    SweepSlices slices_;
};

}  // namespace kelto
