// The in-process scheduler: schedules in one map behind one lock, private to
// the process and lost with it. Jobs go to whatever Queue it was given.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "schedule/scheduler.hpp"

namespace kelto {

// A tick claims its due entries under the lock, enqueues without it and then
// settles only the entries that still hold its claim, so ticks running at
// once fire each occurrence once; a claim 30 s old is taken over, so a tick
// that died half-way delays its entries by at most that much.
// Thread-safe; records no spans or metrics; the lock is never held across a
// suspension.
class MemoryScheduler final : public Scheduler {
public:
    MemoryScheduler(std::string ns, std::shared_ptr<Queue> queue);
    // With a wall clock of the caller's (tests move it by hand).
    MemoryScheduler(std::string ns, std::shared_ptr<Queue> queue, ScheduleClock clock);

    std::string_view provider() const noexcept override { return "memory"; }
    bool durable() const noexcept override { return false; }
    std::string_view caveats() const noexcept override { return "in-process, not durable"; }
    bool completes_inline() const noexcept override { return true; }

    // Fail only with the validation errors of the schedule rules (and, for
    // at, a failing random source).
    asio::awaitable<Status> cron(std::string name, std::string expr, std::string queue, Bytes payload,
                                 std::optional<std::uint32_t> max_attempts) override;
    asio::awaitable<Result<JobId>> at(ScheduleTime when, std::string queue, Bytes payload,
                                      std::optional<std::uint32_t> max_attempts) override;
    // Never fail.
    asio::awaitable<Result<bool>> cancel(std::string name) override;
    asio::awaitable<Result<SchedulePage>> list(std::optional<std::string> cursor, std::uint32_t limit) override;
    // Fails with the queue's error of a failed enqueue: the entries before it
    // are settled, its own claim is released, later ones stay claimed until
    // their claims expire.
    asio::awaitable<Result<std::uint64_t>> tick() override;

    // How long a tick's claim keeps other ticks away.
    static constexpr std::int64_t kClaimExpirySecs = 30;

private:
    using Token = std::array<std::uint8_t, 16>;
    struct Claim {
        Token token;
        ScheduleTime claimed_at;
    };
    struct Entry {
        std::string queue;  // namespaced
        std::optional<std::string> cron_expr;
        Bytes payload;
        ScheduleTime next_run;
        std::optional<ScheduleTime> last_run;
        std::optional<std::uint32_t> max_attempts;
        std::optional<JobId> job_id;
        std::optional<Claim> claim;
    };
    struct Job {
        std::string queue;  // without the namespace
        Bytes payload;
        EnqueueOptions options;
    };
    // What a tick does for one claimed entry, decided under the lock.
    struct WorkItem {
        std::string name;
        Token token;
        ScheduleTime fire_time;
        std::optional<ScheduleTime> next_run;
        std::optional<Job> job;  // absent: skipped as too late
    };

    Result<std::vector<WorkItem>> claim_due(ScheduleTime now);
    void settle(const WorkItem& item, ScheduleTime now);
    void release_claim(const WorkItem& item);

    std::string ns_;
    std::shared_ptr<Queue> queue_;
    ScheduleClock clock_;
    std::mutex mutex_;
    // By name in byte order: a list page seeks to its cursor. Callers choose
    // the names, and an ordered map gives them no hash to aim collisions at.
    std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace kelto
