// The scheduler methods of KeltoClient: one entry each, every one running
// one Scheduler operation in its task. The scheduler enqueues into the
// client's queue itself; nothing here touches the queue.
#include <cmath>
#include <limits>
#include <stdexcept>

#include "lib/kelto.hpp"
#include "lib/python/method_table.hpp"
#include "lib/python/py_values.hpp"
#include "lib/python/records.hpp"
#include "schedule/schedule_rules.hpp"
#include "schedule/scheduler.hpp"

namespace kelto::py {
namespace {


// The client's scheduler. A build whose client has no queue has no scheduler
// either; a call then fails as a binding fault instead of reaching nothing.
std::shared_ptr<Scheduler> scheduler(const ClientHandles& c) {
    auto s = c.kelto->get<Scheduler>();
    if (!s) throw std::logic_error("this client has no scheduler: its queue is not built");
    return s;
}

// A float number of epoch milliseconds as a point in time: whole
// milliseconds, rounded toward zero, negative ones (and -inf) at the epoch,
// 2^64 ms or more (and +inf) at 2^64 - 1 ms, for the scheduler's ceiling to
// judge. NaN names no time at all and is refused.
Result<ScheduleTime> when_from_epoch_ms(double ms) {
    if (std::isnan(ms)) return Error::invalid("when_epoch_ms must not be NaN");
    std::uint64_t whole = 0;
    if (ms >= 18446744073709551616.0) whole = std::numeric_limits<std::uint64_t>::max();
    else if (ms > 0) whole = static_cast<std::uint64_t>(ms);
    return ScheduleTime{static_cast<std::int64_t>(whole / 1000), static_cast<std::uint32_t>(whole % 1000) * 1'000'000u};
}

// --- operations that convert before the scheduler call ---

asio::awaitable<Result<JobId>> at_op(std::shared_ptr<Scheduler> s, double when_epoch_ms, std::string queue,
                                     std::string payload, std::optional<std::uint32_t> max_attempts) {
    auto when = when_from_epoch_ms(when_epoch_ms);
    if (!when) co_return std::move(when).error();
    co_return co_await s->at(*when, std::move(queue), std::move(payload), max_attempts);
}

// --- results (under the interpreter lock, on the completion path) ---

// (whole seconds + nanoseconds / 1e9) * 1000; a time before the epoch gives 0.
double epoch_ms(ScheduleTime t) {
    if (t.secs < 0) return 0;
    return (static_cast<double>(t.secs) + t.nanos / 1e9) * 1000;
}

PyObject* schedule_id_to_py(JobId id) { return to_py_str(id.to_string()); }

PyObject* schedule_page_to_py(SchedulePage page) {
    SchedulePageRecord out;
    out.items.reserve(page.items.size());
    for (auto& item : page.items) {
        ScheduleInfoRecord r;
        r.kind = item.cron_expr ? "cron" : "at";
        r.name = std::move(item.name);
        r.cron_expr = std::move(item.cron_expr);
        r.queue = std::move(item.queue);
        r.next_run_ms = epoch_ms(item.next_run);
        if (item.last_run) r.last_run_ms = epoch_ms(*item.last_run);
        out.items.push_back(std::move(r));
    }
    out.cursor = std::move(page.cursor);
    return make_record(std::move(out));
}

constexpr std::uint32_t kDefaultScheduleLimit = 100;

const auto kScheduleMethods = std::tuple{
    method("schedule_at",
           params(required<Seconds>("when_epoch_ms"), required<Text>("queue"), required<Text>("payload"),
                  optional<OptionalU32>("max_attempts")),
           [](const ClientHandles& c, double when, std::string queue, std::string payload,
              std::optional<std::uint32_t> max_attempts) {
               auto s = scheduler(c);
               return on(s, at_op(s, when, std::move(queue), std::move(payload), max_attempts));
           },
           &schedule_id_to_py, "Schedule a one-shot enqueue at `when_epoch_ms`; returns the future JobId."),
    method("schedule_cron",
           params(required<Text>("name"), required<Text>("expr"), required<Text>("queue"), required<Text>("payload"),
                  optional<OptionalU32>("max_attempts")),
           [](const ClientHandles& c, std::string name, std::string expr, std::string queue, std::string payload,
              std::optional<std::uint32_t> max_attempts) {
               return on(scheduler(c), &Scheduler::cron, std::move(name), std::move(expr), std::move(queue),
                         std::move(payload), max_attempts);
           },
           &result::unit,
           "Upsert a recurring cron schedule. `max_attempts` overrides the delivery attempts of\n"
           "the job each tick enqueues (omit for the queue default of 5)."),
    // A tick enqueues on the queue, whatever the scheduler: always the runtime road.
    method("run_scheduler_once", params(), [](const ClientHandles& c) { return scheduler(c)->tick(); }, &result::count),
    method("schedule_cancel", params(required<Text>("name")),
           [](const ClientHandles& c, std::string name) {
               return on(scheduler(c), &Scheduler::cancel, std::move(name));
           },
           &result::boolean, "Cancel a schedule by name. `True` if one was removed, `False` if none existed."),
    method("schedule_cancel_at", params(required<Text>("job_id")),
           [](const ClientHandles& c, std::string job_id) {
               // The text as given: only the form schedule_at returned names a stored one-shot.
               return on(scheduler(c), &Scheduler::cancel, std::string(schedule::kAtPrefix) + job_id);
           },
           &result::boolean,
           "Cancel a one-shot scheduled by `schedule_at`, by the JobId it returned. `True` if it\n"
           "was still pending and removed, `False` otherwise."),
    method("schedule_list",
           params(optional<OptionalText>("cursor"), defaulted<U32>("limit", kDefaultScheduleLimit, "100")),
           [](const ClientHandles& c, std::optional<std::string> cursor, std::uint32_t limit) {
               // A listing walks every schedule: the runtime road.
               return scheduler(c)->list(std::move(cursor), limit);
           },
           &schedule_page_to_py,
           "List registered schedules, ordered by name, up to `limit` per page (default 100)\n"
           "plus an opaque next-page `cursor` (`None` when done). Returns a `SchedulePage`;\n"
           "pass its `cursor` back for the next page."),
};

}  // namespace

std::span<const PyMethodDef> schedule_methods() { return method_defs<kScheduleMethods>(); }

}  // namespace kelto::py
