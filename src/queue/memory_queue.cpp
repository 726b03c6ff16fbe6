#include "queue/memory_queue.hpp"

#include <algorithm>
#include <iterator>

#include "common/keys.hpp"
#include "queue/poll.hpp"
#include "queue/queue_rules.hpp"

namespace kelto {
namespace {

MemoryQueue::Instant steady_now() { return std::chrono::steady_clock::now(); }

EpochTime wall_now() { return Duration::from_chrono(std::chrono::system_clock::now().time_since_epoch()); }

// The largest id: with it, (t, kLastId) sorts after every entry stamped t.
constexpr JobId kLastId{Uuid{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                             0xff, 0xff}};

// Entries of a time index at or before `now`, and after it.
template <class Index, class Instant>
std::pair<std::uint64_t, std::uint64_t> split_count(const Index& index, Instant now) {
    auto due = static_cast<std::uint64_t>(std::distance(index.begin(), index.upper_bound({now, kLastId})));
    return {due, static_cast<std::uint64_t>(index.size()) - due};
}

// Entries mostly arrive in time order (an enqueue is due now, a lease ends a
// visibility from now): hinted at the end, such an insert costs no walk down
// a tree of every job; one that is out of order is placed where it belongs.
template <class Index, class Instant>
void insert_at_time(Index& index, Instant at, const JobId& id) {
    index.emplace_hint(index.end(), at, id);
}

}  // namespace

std::size_t MemoryQueue::KeyedHash::operator()(const DedupKey& key) const noexcept {
    // Both halves keyed; the odd multiplier keeps (a, b) and (b, a) apart.
    return sip(key.queue) * 0x9e3779b97f4a7c15ULL ^ sip(key.dedup_id);
}

MemoryQueue::MemoryQueue(std::string ns, Duration dedup_window, Duration retention)
    : MemoryQueue(std::move(ns), dedup_window, retention, steady_now) {}

MemoryQueue::MemoryQueue(std::string ns, Duration dedup_window, Duration retention, Clock clock)
    : ns_(std::move(ns)),
      dedup_window_(dedup_window),
      retention_(retention),
      clock_(std::move(clock)),
      dedup_(0, KeyedHash{}) {}

std::size_t MemoryQueue::job_count() const {
    std::lock_guard lock(mutex_);
    return jobs_.size();
}

std::size_t MemoryQueue::dedup_count() const {
    std::lock_guard lock(mutex_);
    return dedup_.size();
}

// --- indexes (mutex_ held) -------------------------------------------------

void MemoryQueue::index(const JobId& id, const Job& job) {
    switch (job.status) {
        case JobStatus::Available: insert_at_time(queues_[job.queue].ready, job.available_at, id); break;
        case JobStatus::Leased: insert_at_time(queues_[job.queue].leases, *job.leased_until, id); break;
        case JobStatus::Done: insert_at_time(done_, *job.completed_at, id); break;
        case JobStatus::Dead: break;  // never looked up again but by id
    }
}

void MemoryQueue::unindex(const JobId& id, const Job& job) {
    if (job.status == JobStatus::Done) {
        done_.erase({*job.completed_at, id});
        return;
    }
    if (job.status == JobStatus::Dead) return;
    auto q = queues_.find(job.queue);
    if (q == queues_.end()) return;
    if (job.status == JobStatus::Available) q->second.ready.erase({job.available_at, id});
    else q->second.leases.erase({*job.leased_until, id});
    // Forget queues that hold nothing claimable, so many short-lived queue names don't pile up.
    if (q->second.ready.empty() && q->second.leases.empty()) queues_.erase(q);
}

// A lease that ran out counts as a failed delivery; the job is due at once.
void MemoryQueue::reclaim_one(const JobId& id, Instant now) {
    Job& job = *jobs_.find(id);
    unindex(id, job);
    auto failed = queue::failed_delivery(job.attempts, job.max_attempts, queue::is_dlq_name(job.queue));
    record_failure(job, failed, now, now);
    index(id, job);
}

// A leased job whose delivery failed: due again at `retry_at`, moved to its
// dead-letter queue (due at once), or dead; no longer leased.
void MemoryQueue::record_failure(Job& job, const queue::FailedDelivery& failed, Instant retry_at, Instant now) {
    job.attempts = failed.attempts;
    switch (failed.outcome) {
        case queue::FailedDelivery::Outcome::Retry:
            job.status = JobStatus::Available;
            job.available_at = retry_at;
            break;
        case queue::FailedDelivery::Outcome::DeadLetter:
            job.queue.append(queue::kDlqSuffix);
            job.status = JobStatus::Available;
            job.available_at = now;
            break;
        case queue::FailedDelivery::Outcome::Dead: job.status = JobStatus::Dead; break;
    }
    job.leased_until.reset();
    job.lease_token.reset();
    job.lease_secs.reset();
}

void MemoryQueue::reclaim_expired(const std::string& stored_queue, Instant now) {
    auto q = queues_.find(stored_queue);
    if (q == queues_.end()) return;
    std::vector<JobId> expired;
    for (auto it = q->second.leases.begin(); it != q->second.leases.end() && it->first <= now; ++it)
        expired.push_back(it->second);
    // reclaim_one may erase the queue's index entry, so `q` is not used past here.
    for (const auto& id : expired) reclaim_one(id, now);
}

std::optional<MemoryQueue::Claimed> MemoryQueue::claim(const std::string& stored_queue, Duration visibility,
                                                       const Uuid& token) {
    const Instant now = clock_();
    auto q = queues_.find(stored_queue);
    if (q == queues_.end() || q->second.ready.empty()) return std::nullopt;
    auto first = q->second.ready.begin();
    if (first->first > now) return std::nullopt;
    const JobId id = first->second;
    Job& job = *jobs_.find(id);
    unindex(id, job);
    job.status = JobStatus::Leased;
    job.leased_until = saturating_add(now, visibility);
    job.lease_token = token;
    job.lease_secs = visibility;
    index(id, job);
    const std::uint32_t attempt = job.attempts == UINT32_MAX ? job.attempts : job.attempts + 1;
    return Claimed{id, job.queue, job.payload, attempt, job.max_attempts, wall_now().saturating_add(visibility), token};
}

Lease MemoryQueue::to_lease(Claimed c) const {
    Lease lease;
    lease.id = c.id;
    lease.queue = strip_namespace(ns_, c.stored_queue);
    lease.payload = *c.payload;
    lease.attempt = c.attempt;
    lease.max_attempts = c.max_attempts;
    lease.leased_until = c.leased_until;
    lease.lease_token = c.token;
    return lease;
}

// --- enqueue -----------------------------------------------------------------

Result<JobId> MemoryQueue::enqueue_now(const std::string& queue, Bytes payload, const EnqueueOptions& options) {
    if (auto bad = queue::validate_queue_name(queue, false)) return *bad;
    if (auto bad = queue::check_payload(payload)) return *bad;
    if (auto bad = queue::validate_enqueue_options(options)) return *bad;
    JobId id;
    if (options.job_id) {
        id = *options.job_id;
    } else {
        auto fresh = JobId::random_v4();
        if (!fresh) return std::move(fresh).error();
        id = *fresh;
    }
    const Instant now = clock_();
    std::string stored = namespaced_key(ns_, queue);
    Job job;
    job.payload = std::make_shared<const Bytes>(std::move(payload));
    job.max_attempts = options.max_attempts;
    job.available_at = saturating_add(now, options.delay);

    std::lock_guard lock(mutex_);
    std::optional<DedupKey> slot_key;
    if (options.dedup_id) {
        slot_key = DedupKey{stored, *options.dedup_id};
        auto slot = dedup_.find(*slot_key);
        if (slot != dedup_.end() && slot->second.expires_at > now) return slot->second.job_id;
    }
    // One probe of the job table, which makes the job's entry unless its id is there already.
    auto [entry, inserted] = jobs_.try_emplace(id);
    if (inserted) {
        job.queue = std::move(stored);
        *entry = std::move(job);
        index(id, *entry);
    } else if (entry->queue != stored) {
        return queue::id_in_another_queue();
    }  // else same queue: the job stays as it is
    if (slot_key) dedup_.insert_or_assign(std::move(*slot_key), DedupSlot{id, saturating_add(now, dedup_window_)});
    return id;
}

asio::awaitable<Result<JobId>> MemoryQueue::enqueue(std::string queue, Bytes payload, EnqueueOptions options) {
    co_return enqueue_now(queue, std::move(payload), options);
}

// --- dequeue -----------------------------------------------------------------

asio::awaitable<Result<std::optional<Lease>>> MemoryQueue::dequeue(std::string queue, DequeueTiming timing) {
    if (auto bad = queue::validate_queue_name(queue, true)) co_return *bad;
    if (auto bad = queue::check_visibility(timing.visibility)) co_return *bad;
    const std::string stored = namespaced_key(ns_, queue);
    {
        std::lock_guard lock(mutex_);
        reclaim_expired(stored, clock_());
    }
    const queue::PollDeadline deadline(timing.wait);
    // One token per call: it is only used by the claim that ends the call.
    auto token = random_uuid_v4();
    if (!token) co_return std::move(token).error();
    for (;;) {
        std::optional<Claimed> claimed;
        {
            std::lock_guard lock(mutex_);
            claimed = claim(stored, timing.visibility, *token);
        }
        if (claimed) co_return std::optional<Lease>(to_lease(std::move(*claimed)));
        auto pause = deadline.next_pause();
        if (!pause) co_return std::optional<Lease>{};
        if (auto slept = co_await queue::poll_pause(*pause); !slept) co_return std::move(slept).error();
    }
}

// --- ack, nack, heartbeat ------------------------------------------------------

void MemoryQueue::ack_now(const Lease& lease) {
    const Instant now = clock_();
    std::lock_guard lock(mutex_);
    Job* found = jobs_.find(lease.id);
    if (!found) return;
    Job& job = *found;
    if (job.status != JobStatus::Leased || job.lease_token != lease.lease_token) return;
    unindex(lease.id, job);
    job.status = JobStatus::Done;
    job.completed_at = now;
    job.leased_until.reset();
    job.lease_token.reset();
    job.lease_secs.reset();
    index(lease.id, job);
}

asio::awaitable<Status> MemoryQueue::ack(Lease lease) {
    ack_now(lease);
    co_return ok();
}

Status MemoryQueue::nack_now(const Lease& lease, const std::optional<Duration>& retry_in) {
    if (auto bad = queue::check_retry_in(retry_in)) return *bad;
    const bool in_dlq = queue::is_dlq_name(lease.queue);
    const Instant now = clock_();
    std::lock_guard lock(mutex_);
    Job* found = jobs_.find(lease.id);
    if (!found) return Error::not_found();
    Job& job = *found;
    if (job.status != JobStatus::Leased || job.lease_token != lease.lease_token) return queue::lease_lost();
    unindex(lease.id, job);
    auto failed = queue::failed_delivery(job.attempts, job.max_attempts, in_dlq);
    const Instant retry_at = failed.outcome == queue::FailedDelivery::Outcome::Retry
                                 ? saturating_add(now, queue::retry_delay(retry_in, failed.attempts, lease.id))
                                 : now;
    record_failure(job, failed, retry_at, now);
    index(lease.id, job);
    return ok();
}

asio::awaitable<Status> MemoryQueue::nack(Lease lease, std::optional<Duration> retry_in) {
    co_return nack_now(lease, retry_in);
}

Status MemoryQueue::heartbeat_now(const Lease& lease) {
    const Instant now = clock_();
    std::lock_guard lock(mutex_);
    Job* found = jobs_.find(lease.id);
    if (!found) return Error::not_found();
    Job& job = *found;
    if (job.status != JobStatus::Leased || job.lease_token != lease.lease_token) return queue::lease_lost();
    unindex(lease.id, job);
    job.leased_until = saturating_add(now, job.lease_secs.value_or(Duration::zero()));
    index(lease.id, job);
    return ok();
}

asio::awaitable<Status> MemoryQueue::heartbeat(Lease lease) { co_return heartbeat_now(lease); }

// --- depth, maintain -----------------------------------------------------------

Result<QueueDepth> MemoryQueue::depth_now(const std::string& queue) {
    if (auto bad = queue::validate_queue_name(queue, true)) return *bad;
    const std::string stored = namespaced_key(ns_, queue);
    const Instant now = clock_();
    std::lock_guard lock(mutex_);
    QueueDepth depth;
    auto q = queues_.find(stored);
    if (q == queues_.end()) return depth;
    // A lease counts in flight while now is before its end; a job is delayed while now is before its due time.
    auto [due, delayed] = split_count(q->second.ready, now);
    auto [expired, running] = split_count(q->second.leases, now);
    depth.visible = due + expired;
    depth.in_flight = running;
    depth.delayed = delayed;
    return depth;
}

asio::awaitable<Result<QueueDepth>> MemoryQueue::depth(std::string queue) { co_return depth_now(queue); }

bool MemoryQueue::remove_done_slice(Instant cutoff, std::vector<std::shared_ptr<const Bytes>>& payloads) {
    for (std::size_t seen = 0; seen < slices_.size(); ++seen) {
        if (done_.empty() || done_.begin()->first > cutoff) return false;
        const JobId id = done_.begin()->second;
        done_.erase(done_.begin());
        if (Job* job = jobs_.find(id)) payloads.push_back(std::move(job->payload));
        jobs_.erase(id);
    }
    return !done_.empty() && done_.begin()->first <= cutoff;
}

bool MemoryQueue::reclaim_slice(Instant now, std::optional<std::string>& from) {
    std::size_t seen = 0;
    auto q = from ? queues_.lower_bound(*from) : queues_.begin();
    while (q != queues_.end()) {
        if (seen >= slices_.size()) {
            from = q->first;
            return true;
        }
        std::string name = q->first;
        std::vector<JobId> expired;
        const TimeIndex& leases = q->second.leases;
        ++seen;
        auto it = leases.begin();
        for (; it != leases.end() && it->first <= now && (expired.empty() || seen < slices_.size()); ++it, ++seen)
            expired.push_back(it->second);
        const bool whole = it == leases.end() || it->first > now;
        // reclaim_one may erase this queue's entry or add a dead-letter queue's: find the next one afresh.
        for (const auto& id : expired) reclaim_one(id, now);
        if (!whole) {
            from = std::move(name);
            return true;
        }
        q = queues_.upper_bound(name);
    }
    return false;
}

void MemoryQueue::maintain_now() {
    const Instant now = clock_();
    // Done jobs whose age reached the retention (to_chrono saturates at ~292 years, far from the clock's floor).
    const Instant cutoff = now - retention_.to_chrono();
    for (bool more = true; more;) {
        std::vector<std::shared_ptr<const Bytes>> payloads;  // freed without the lock
        {
            std::lock_guard lock(mutex_);
            more = remove_done_slice(cutoff, payloads);
        }
        payloads.clear();
        if (more) slices_.pause(mutex_);
    }
    // Leases that ran out, queue by queue in name order.
    std::optional<std::string> from;
    for (bool more = true; more;) {
        {
            std::lock_guard lock(mutex_);
            more = reclaim_slice(now, from);
        }
        if (more) slices_.pause(mutex_);
    }
    sweep_in_slices(mutex_, slices_, dedup_, [&](const auto& entry) { return entry.second.expires_at <= now; });
}

asio::awaitable<Status> MemoryQueue::maintain() {
    maintain_now();
    co_return ok();
}

}  // namespace kelto
