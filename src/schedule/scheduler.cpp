/*
 * Supplies the system clock reading for schedulers and maps cancel_at onto cancel by the
 * one-shot's name.
 */
#include "schedule/scheduler.hpp"

#include <chrono>

#include "schedule/schedule_rules.hpp"

namespace kelto {

ScheduleTime system_schedule_time() { return CronTime::from_sys(std::chrono::system_clock::now()); }

asio::awaitable<Result<bool>> Scheduler::cancel_at(JobId id) { co_return co_await cancel(schedule::at_name(id)); }

}  // namespace kelto
