// The rules every scheduler obeys, shared so the memory and PostgreSQL
// schedulers check, word, identify and time things identically: argument
// checks, the list clamp, the job id of an occurrence and the tick's lateness
// and rescheduling rules. Pure functions; callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "queue/queue.hpp"
#include "queue/queue_rules.hpp"
#include "schedule/cron.hpp"

namespace kelto::schedule {

inline constexpr std::size_t kMaxNameBytes = 256;
inline constexpr std::size_t kMaxPayloadBytes = 262'144;
inline constexpr std::uint32_t kMaxListLimit = 10'000;
// How far ahead a one-shot may be placed: 100 years of 365.25 days.
inline constexpr std::int64_t kAtCeilingSecs = 3'155'760'000;
// A due schedule later than this is skipped rather than fired.
inline constexpr std::int64_t kMaxLatenessSecs = 3600;
// Jobs of a schedule without max_attempts get the queue's default.
inline constexpr std::uint32_t kDefaultMaxAttempts = queue::kDefaultMaxAttempts;
// The prefix of a one-shot's name; the rest is its job id's text.
inline constexpr std::string_view kAtPrefix = "at:";

// Invalid "target queue must not be empty", "target queue may only contain
// [A-Za-z0-9_.-]", "target queue must not end in '.dlq' (reserved)"; then,
// since the queue would refuse every firing of it, a name longer than the
// queue allows gets the queue's own Invalid "queue name is N bytes; max is 256".
std::optional<Error> check_target_queue(std::string_view queue);
// Invalid "schedule name must not be empty"; Limit "schedule name is N bytes; max is 256".
std::optional<Error> check_name(std::string_view name);
// Limit "payload is N bytes; max is 262144".
std::optional<Error> check_payload(std::string_view payload);
// A max_attempts the queue would refuse at every firing gets the queue's own
// Invalid "max_attempts must be in 1..=1000"; absent is fine.
std::optional<Error> check_max_attempts(std::optional<std::uint32_t> max_attempts);
// Limit "at `when` exceeds the ~100-year ceiling" when `when` lies more than
// kAtCeilingSecs after `now` (exactly at the ceiling is accepted).
std::optional<Error> check_at_when(CronTime when, CronTime now);

// Every check of `cron`, in order: name, target queue, payload, expression
// (parse_cron's error unchanged), a first firing after `now` (Invalid "cron
// expression never fires"), max_attempts. Returns that first firing.
Result<CronTime> check_cron(std::string_view name, std::string_view expr, std::string_view queue,
                            std::string_view payload, std::optional<std::uint32_t> max_attempts, CronTime now);
// Every check of `at`, in order: target queue, payload, the ceiling, max_attempts.
std::optional<Error> check_at(CronTime when, std::string_view queue, std::string_view payload,
                              std::optional<std::uint32_t> max_attempts, CronTime now);

// The first firing of `expr` after `now`; Invalid "cron expression never fires" when none.
Result<CronTime> first_firing(const CronExpr& expr, CronTime now);

// "at:" + the id's hyphenated lowercase text.
std::string at_name(const JobId& id);

// 0 becomes 1, above 10,000 becomes 10,000.
std::uint32_t clamp_list_limit(std::uint32_t limit) noexcept;

// The text a fire time takes inside an occurrence's identity: nanoseconds
// since the epoch in decimal while they fit a signed 64-bit integer, else
// RFC 3339 in UTC ("+00:00", a 3-, 6- or 9-digit fraction only when needed).
std::string fire_time_text(CronTime t);
// The JobId of one occurrence of a recurring schedule: the first 16 bytes of
// SHA-256("kelto:schedule:tick:v1" \0 app \0 name \0 fire-time text), marked
// as a version-8 RFC 4122 UUID. The same inputs always give the same id.
JobId tick_job_id(std::string_view app, std::string_view name, CronTime fire_time);

// Whole seconds from `since` to `now`, truncated toward zero; saturates.
std::int64_t whole_seconds_between(CronTime since, CronTime now) noexcept;
// Seconds from `since` to `now`, fractional (double precision).
double seconds_between(CronTime since, CronTime now) noexcept;

// How late a due schedule is, in seconds. A recurring schedule (expr given)
// is measured in whole seconds from the last firing minute of its expression
// at or before `now`, so a long-idle schedule whose expression matched within
// the last hour still counts as on time; when that search finds nothing, or
// for a one-shot, `one_shot_lateness` (the store's own measure of now minus
// the stored next run) applies.
double tick_lateness(const CronExpr* expr, CronTime now, double one_shot_lateness) noexcept;
// Whether a due schedule that late fires (at most kMaxLatenessSecs) or is skipped.
bool fires_at(double lateness_secs) noexcept;
// Where a recurring schedule goes after its occurrence at `fire_time` was
// fired or skipped at `now`: the first firing after the later of the two, so
// a process clock running behind the clock that found it due can never hand
// back the occurrence just handled. None when the expression fires no more.
std::optional<CronTime> next_run_after(const CronExpr& expr, CronTime now, CronTime fire_time) noexcept;

}  // namespace kelto::schedule
