// The scheduler: recurring (cron) and one-shot schedules that a tick turns
// into jobs on the client's queue.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "backend/backend.hpp"
#include "common/error.hpp"
#include "queue/queue.hpp"
#include "schedule/cron.hpp"

namespace kelto {

// Points in time of schedules: UTC, seconds and nanoseconds since the epoch.
using ScheduleTime = CronTime;
// The process's wall clock as schedulers read it; tests substitute their own.
using ScheduleClock = std::function<ScheduleTime()>;
// The system clock's current UTC time. Thread-safe.
ScheduleTime system_schedule_time();

// One schedule as list reports it. A schedule with a cron_expr is recurring
// ("cron"), one without is a one-shot ("at").
struct ScheduleInfo {
    std::string name;                      // as stored, no namespace
    std::optional<std::string> cron_expr;  // as the caller wrote it
    std::string queue;                     // target queue without the namespace prefix
    ScheduleTime next_run;
    std::optional<ScheduleTime> last_run;  // absent until a tick settles a recurring schedule

    bool operator==(const ScheduleInfo&) const = default;
};

struct SchedulePage {
    std::vector<ScheduleInfo> items;     // ascending by name
    std::optional<std::string> cursor;   // the last name of a full page; absent otherwise
    bool operator==(const SchedulePage&) const = default;
};

// Every operation validates before touching storage. Implementations are safe
// to call concurrently from any runtime thread, and concurrent ticks (in one
// process, or on PostgreSQL in many) hand each occurrence to the queue under
// one JobId, so the queue keeps one job per occurrence.
class Scheduler : public Backend {
public:
    Primitive primitive() const noexcept override { return Primitive::Schedule; }

    // Creates or replaces the recurring schedule `name`. Fails with the
    // validation errors of schedule_rules.hpp, "cron expression never fires",
    // or (PostgreSQL) a mapped database error.
    virtual asio::awaitable<Status> cron(std::string name, std::string expr, std::string queue, Bytes payload,
                                         std::optional<std::uint32_t> max_attempts) = 0;
    // Stores a one-shot "at:<id>" due at `when` and returns the id its job will
    // carry. Fails with the validation errors or a mapped database error.
    virtual asio::awaitable<Result<JobId>> at(ScheduleTime when, std::string queue, Bytes payload,
                                              std::optional<std::uint32_t> max_attempts) = 0;
    // Removes the schedule of that name; false when there was none.
    virtual asio::awaitable<Result<bool>> cancel(std::string name) = 0;
    // cancel("at:" + the id's text).
    asio::awaitable<Result<bool>> cancel_at(JobId id);
    // A page of schedules after `cursor`; limit 0 means 1, above 10,000 means 10,000.
    virtual asio::awaitable<Result<SchedulePage>> list(std::optional<std::string> cursor, std::uint32_t limit) = 0;
    // One pass: enqueues a job for every due schedule that is not too late,
    // settles each schedule, and returns how many were fired. Fails with the
    // queue's error of a failed enqueue, or a mapped database error. Waits on
    // the queue: outside completes_inline().
    virtual asio::awaitable<Result<std::uint64_t>> tick() = 0;
};

template <>
inline constexpr Primitive primitive_of<Scheduler> = Primitive::Schedule;

}  // namespace kelto
