/*
 * Runs the in-process scheduler over one name-keyed map guarded by mutex_. cron and at check their
 * input with the schedule rules and then insert or replace an entry, cancel erases one, and list
 * pages through names after a cursor. A tick works in three steps: claim_due marks the due entries
 * under the lock and decides each one's job and next run, tick enqueues those jobs without the
 * lock, and settle advances or removes only the entries that still carry that tick's token and
 * fire time. release_claim undoes one claim after a failed enqueue. The clock is read once per
 * tick, so all three steps share the same now.
 */
#include "schedule/memory_scheduler.hpp"

#include <algorithm>
#include <utility>

#include "common/keys.hpp"
#include "queue/queue_rules.hpp"
#include "schedule/schedule_rules.hpp"

namespace kelto {

MemoryScheduler::MemoryScheduler(std::string ns, std::shared_ptr<Queue> queue)
    : MemoryScheduler(std::move(ns), std::move(queue), system_schedule_time) {}

MemoryScheduler::MemoryScheduler(std::string ns, std::shared_ptr<Queue> queue, ScheduleClock clock)
    : ns_(std::move(ns)), queue_(std::move(queue)), clock_(std::move(clock)) {}

asio::awaitable<Status> MemoryScheduler::cron(std::string name, std::string expr, std::string queue, Bytes payload,
                                              std::optional<std::uint32_t> max_attempts) {
    // The returned time becomes the new entry's next_run.
    auto first = schedule::check_cron(name, expr, queue, payload, max_attempts, clock_());
    if (!first) co_return std::move(first).error();
    // A recurring entry stores no job id; claim_due builds one for each firing from the namespace,
    // the name and the fire time.
    Entry entry{namespaced_key(ns_, queue), std::move(expr), std::move(payload), *first, std::nullopt,
                max_attempts, std::nullopt, std::nullopt};
    {
        std::lock_guard lock(mutex_);
        // A replaced entry's claim goes with it: the tick holding it finds a
        // different entry when it settles and leaves it alone.
        entries_.insert_or_assign(std::move(name), std::move(entry));
    }
    co_return ok();
}

asio::awaitable<Result<JobId>> MemoryScheduler::at(ScheduleTime when, std::string queue, Bytes payload,
                                                   std::optional<std::uint32_t> max_attempts) {
    if (auto bad = schedule::check_at(when, queue, payload, max_attempts, clock_())) co_return *bad;
    auto id = JobId::random_v4();
    if (!id) co_return id;
    Entry entry{namespaced_key(ns_, queue), std::nullopt, std::move(payload), when, std::nullopt,
                max_attempts, *id, std::nullopt};
    {
        std::lock_guard lock(mutex_);
        // The one-shot's name is built from its random id, and that id is also the job id it fires
        // with.
        entries_.insert_or_assign(schedule::at_name(*id), std::move(entry));
    }
    co_return *id;
}

asio::awaitable<Result<bool>> MemoryScheduler::cancel(std::string name) {
    std::lock_guard lock(mutex_);
    // erase returns 0 or 1 here, so an unknown name gives false rather than an error.
    co_return entries_.erase(name) > 0;
}

asio::awaitable<Result<SchedulePage>> MemoryScheduler::list(std::optional<std::string> cursor, std::uint32_t limit) {
    const std::size_t effective = schedule::clamp_list_limit(limit);
    SchedulePage page;
    std::lock_guard lock(mutex_);
    // std::string compares as unsigned bytes: byte order, a longer name after its prefix.
    auto it = cursor ? entries_.upper_bound(*cursor) : entries_.begin();
    for (; it != entries_.end() && page.items.size() < effective; ++it) {
        const auto& [name, e] = *it;
        page.items.push_back(ScheduleInfo{name, e.cron_expr, strip_namespace(ns_, e.queue), e.next_run, e.last_run});
    }
    // A full page always gets a cursor, even when it holds the last entries. With effective 2 and
    // exactly 2 entries, the cursor is the second name and the next call returns an empty page.
    if (page.items.size() >= effective) page.cursor = page.items.back().name;
    co_return page;
}

// --- tick --------------------------------------------------------------------

Result<std::vector<MemoryScheduler::WorkItem>> MemoryScheduler::claim_due(ScheduleTime now) {
    // Claims taken at or before this instant count as abandoned. With now.secs 1000, a claim made
    // at 970 is taken over and one made at 971 is not.
    const ScheduleTime expiry{now.secs - kClaimExpirySecs, now.nanos};
    std::lock_guard lock(mutex_);
    // The pointers into map nodes stay valid because nothing is inserted or erased while this
    // function holds the lock.
    std::vector<std::pair<const std::string, Entry>*> due;
    for (auto& kv : entries_) {
        const Entry& e = kv.second;
        if (e.next_run <= now && (!e.claim || e.claim->claimed_at <= expiry)) due.push_back(&kv);
    }
    // Oldest occurrences are enqueued first, and equal fire times fall back to name order so the
    // result is deterministic.
    std::sort(due.begin(), due.end(), [](auto* a, auto* b) {
        if (a->second.next_run != b->second.next_run) return a->second.next_run < b->second.next_run;
        return a->first < b->first;
    });

    std::vector<WorkItem> items;
    items.reserve(due.size());
    for (auto* kv : due) {
        // The token lets settle and release_claim tell this tick's claim apart from a later
        // takeover of the same entry.
        auto token = random_uuid_v4();
        if (!token) {
            // Nothing was enqueued yet: give back what this tick claimed.
            for (const auto& item : items) entries_.at(item.name).claim.reset();
            return std::move(token).error();
        }
        const std::string& name = kv->first;
        Entry& e = kv->second;
        e.claim = Claim{*token, now};

        std::optional<CronExpr> expr;
        if (e.cron_expr) {
            // If the stored expression no longer parses, expr stays empty, so item.next_run is
            // absent and settle removes the entry as if it were a one-shot.
            auto parsed = parse_cron(*e.cron_expr);
            if (parsed) expr = std::move(*parsed);
        }
        const double lateness = schedule::tick_lateness(
            expr ? &*expr : nullptr, now, static_cast<double>(schedule::whole_seconds_between(e.next_run, now)));

        WorkItem item{name, *token, e.next_run, std::nullopt, std::nullopt};
        // A skipped occurrence gets no job but keeps its next_run, so settle still advances the
        // entry past it.
        if (schedule::fires_at(lateness)) {
            EnqueueOptions options;
            options.max_attempts = e.max_attempts.value_or(schedule::kDefaultMaxAttempts);
            // A retried occurrence gets the same id, because the name and next_run are unchanged
            // until settle.
            options.job_id = e.job_id ? *e.job_id : schedule::tick_job_id(ns_, name, e.next_run);
            item.job = Job{strip_namespace(ns_, e.queue), e.payload, std::move(options)};
        }
        // The next run is worked out from both the tick time and the fire time.
        if (expr) item.next_run = schedule::next_run_after(*expr, now, e.next_run);
        items.push_back(std::move(item));
    }
    return items;
}

void MemoryScheduler::settle(const WorkItem& item, ScheduleTime now) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(item.name);
    if (it == entries_.end()) return;  // cancelled meanwhile
    Entry& e = it->second;
    // Replaced, or taken over by another tick after our claim expired.
    if (!e.claim || e.claim->token != item.token || e.next_run != item.fire_time) return;
    if (!item.next_run) {
        entries_.erase(it);
        return;
    }
    e.next_run = *item.next_run;
    // last_run records the tick's clock reading, not the occurrence's fire time.
    e.last_run = now;
    e.claim.reset();
}

void MemoryScheduler::release_claim(const WorkItem& item) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(item.name);
    if (it == entries_.end()) return;
    Entry& e = it->second;
    // Uses the same check as settle, so it never clears a claim that another tick has taken over.
    if (e.claim && e.claim->token == item.token && e.next_run == item.fire_time) e.claim.reset();
}

asio::awaitable<Result<std::uint64_t>> MemoryScheduler::tick() {
    const ScheduleTime now = clock_();
    auto items = claim_due(now);
    if (!items) co_return std::move(items).error();
    std::uint64_t fired = 0;
    for (const WorkItem& item : *items) {
        if (item.job) {
            // No lock is held while suspended; other ticks skip these entries until their claims
            // are kClaimExpirySecs old.
            auto id = co_await queue_->enqueue(item.job->queue, item.job->payload, item.job->options);
            // A job already dead-lettered out of its queue still is this
            // occurrence's job: the occurrence was fired before.
            if (!id && !(id.error() == queue::id_in_another_queue())) {
                // The failed entry becomes due again for the very next tick instead of waiting out
                // its claim.
                release_claim(item);
                co_return std::move(id).error();
            }
            ++fired;
        }
        // Items skipped as too late are settled as well, which moves their schedule forward.
        settle(item, now);
    }
    co_return fired;
}

}  // namespace kelto
