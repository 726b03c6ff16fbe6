/*
 * Shared validation and timing rules for schedules, as pure functions. The check functions return
 * the first error in a fixed order, and several hand the final decision to the queue's own
 * validators so that the wording matches. All time arithmetic goes through 128-bit nanosecond
 * totals. A recurring occurrence's job id is a hash of the app, the name and the fire-time text,
 * so every tick that handles the same occurrence derives the same id. The lateness, fire and
 * reschedule helpers together decide whether a due row fires and where it goes next.
 */
#include "schedule/schedule_rules.hpp"

#include "queue/queue_rules.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>

namespace kelto::schedule {
namespace {

// Scales whole seconds to nanoseconds for the 128-bit totals below.
constexpr std::int64_t kNanosPerSec = 1'000'000'000;

using Wide = __int128;

// Widened first because secs times 1e9 overflows 64 bits for large second counts. For example, 3 s
// and 250 ns gives 3000000250.
Wide total_nanos(CronTime t) noexcept { return static_cast<Wide>(t.secs) * kNanosPerSec + t.nanos; }

bool target_char_ok(char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-';
}

// Only reached for instants whose nanosecond total does not fit 64 bits, so the identity text
// stays unambiguous there.
std::string rfc3339(CronTime t) {
    const CivilMinute m = civil_minute(t);
    // Double modulo keeps the second non-negative before the epoch. For example, secs of -1 gives
    // (-1 + 60) % 60 = 59.
    const auto second = static_cast<unsigned>((t.secs % 60 + 60) % 60);
    char head[64];
    std::snprintf(head, sizeof head, "%04lld-%02u-%02uT%02u:%02u:%02u", static_cast<long long>(m.year), m.month,
                  m.day, m.hour, m.minute, second);
    std::string out = head;
    if (t.nanos != 0) {
        char frac[16];
        // Picks the shortest exact fraction. 500000000 ns gives ".500", 2000 ns gives ".000002",
        // and 1500 ns needs all nine digits: ".000001500".
        if (t.nanos % 1'000'000 == 0) std::snprintf(frac, sizeof frac, ".%03u", t.nanos / 1'000'000);
        else if (t.nanos % 1'000 == 0) std::snprintf(frac, sizeof frac, ".%06u", t.nanos / 1'000);
        else std::snprintf(frac, sizeof frac, ".%09u", t.nanos);
        out += frac;
    }
    out += "+00:00";
    return out;
}

}  // namespace

std::optional<Error> check_target_queue(std::string_view queue) {
    // Checks run cheapest first, and the first failure wins.
    if (queue.empty()) return Error::invalid("target queue must not be empty");
    if (!std::all_of(queue.begin(), queue.end(), target_char_ok))
        return Error::invalid("target queue may only contain [A-Za-z0-9_.-]");
    if (queue.size() >= 4 && queue.ends_with(".dlq"))
        return Error::invalid("target queue must not end in '.dlq' (reserved)");
    // The queue would refuse every firing of a longer name: its own check, its own words.
    if (queue.size() > queue::kMaxQueueNameBytes) return queue::validate_queue_name(queue, false);
    return std::nullopt;
}

std::optional<Error> check_name(std::string_view name) {
    if (name.empty()) return Error::invalid("schedule name must not be empty");
    // Reports the actual size so the caller can see by how much the name is over.
    if (name.size() > kMaxNameBytes)
        return Error::limit("schedule name is " + std::to_string(name.size()) + " bytes; max is " +
                            std::to_string(kMaxNameBytes));
    return std::nullopt;
}

std::optional<Error> check_payload(std::string_view payload) {
    if (payload.size() > kMaxPayloadBytes)
        return Error::limit("payload is " + std::to_string(payload.size()) + " bytes; max is " +
                            std::to_string(kMaxPayloadBytes));
    return std::nullopt;
}

std::optional<Error> check_max_attempts(std::optional<std::uint32_t> max_attempts) {
    // An absent value means the queue default applies later, so there is nothing to check.
    if (!max_attempts) return std::nullopt;
    // The queue's own check and words, so a schedule is refused for what its jobs would be.
    EnqueueOptions options;
    options.max_attempts = *max_attempts;
    return queue::validate_enqueue_options(options);
}

std::optional<Error> check_at_when(CronTime when, CronTime now) {
    // Only the upper bound is enforced, so a `when` already in the past passes and is simply due
    // at the next tick.
    if (total_nanos(when) - total_nanos(now) > static_cast<Wide>(kAtCeilingSecs) * kNanosPerSec)
        return Error::limit("at `when` exceeds the ~100-year ceiling");
    return std::nullopt;
}

Result<CronTime> check_cron(std::string_view name, std::string_view expr, std::string_view queue,
                            std::string_view payload, std::optional<std::uint32_t> max_attempts, CronTime now) {
    if (auto bad = check_name(name)) return *bad;
    if (auto bad = check_target_queue(queue)) return *bad;
    if (auto bad = check_payload(payload)) return *bad;
    // The parse and the first-firing search precede the max_attempts check, so an expression error
    // is reported even when max_attempts is also invalid.
    auto parsed = parse_cron(expr);
    if (!parsed) return std::move(parsed).error();
    auto first = first_firing(*parsed, now);
    if (!first) return first;
    if (auto bad = check_max_attempts(max_attempts)) return *bad;
    return first;
}

std::optional<Error> check_at(CronTime when, std::string_view queue, std::string_view payload,
                              std::optional<std::uint32_t> max_attempts, CronTime now) {
    if (auto bad = check_target_queue(queue)) return bad;
    if (auto bad = check_payload(payload)) return bad;
    if (auto bad = check_at_when(when, now)) return bad;
    return check_max_attempts(max_attempts);
}

Result<CronTime> first_firing(const CronExpr& expr, CronTime now) {
    auto next = cron_next_after(expr, now);
    if (!next) return Error::invalid("cron expression never fires");
    return *next;
}

std::string at_name(const JobId& id) { return std::string(kAtPrefix) + id.to_string(); }

std::uint32_t clamp_list_limit(std::uint32_t limit) noexcept { return std::clamp(limit, 1u, kMaxListLimit); }

std::string fire_time_text(CronTime t) {
    // For example, 1 s after the epoch yields "1000000000". Outside the signed 64-bit nanosecond
    // range (roughly years 1677 to 2262) the RFC 3339 form is used instead.
    const Wide ns = total_nanos(t);
    if (ns < std::numeric_limits<std::int64_t>::min() || ns > std::numeric_limits<std::int64_t>::max())
        return rfc3339(t);
    return std::to_string(static_cast<std::int64_t>(ns));
}

JobId tick_job_id(std::string_view app, std::string_view name, CronTime fire_time) {
    std::string input = "kelto:schedule:tick:v1";
    // The NUL separators keep field boundaries distinct, so app "ab" with name "c" does not hash
    // like app "a" with name "bc".
    input.push_back('\0');
    input.append(app);
    input.push_back('\0');
    input.append(name);
    input.push_back('\0');
    input.append(fire_time_text(fire_time));
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest.data());
    std::array<std::uint8_t, 16> bytes{};
    std::copy_n(digest.begin(), bytes.size(), bytes.begin());
    // This sets the UUID version nibble.
    bytes[6] = static_cast<std::uint8_t>(0x80 | (bytes[6] & 0x0F));  // version 8
    bytes[8] = static_cast<std::uint8_t>(0x80 | (bytes[8] & 0x3F));  // RFC 4122 variant
    return JobId{bytes};
}

std::int64_t whole_seconds_between(CronTime since, CronTime now) noexcept {
    // Division truncates toward zero, so -1.5 s becomes -1 and 1.9 s becomes 1.
    const Wide secs = (total_nanos(now) - total_nanos(since)) / kNanosPerSec;  // truncates toward zero
    if (secs > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
    if (secs < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(secs);
}

double seconds_between(CronTime since, CronTime now) noexcept {
    return static_cast<double>(total_nanos(now) - total_nanos(since)) / 1e9;
}

double tick_lateness(const CronExpr* expr, CronTime now, double one_shot_lateness) noexcept {
    if (expr) {
        // The result is measured from the last matching instant rather than the stored next run,
        // so a schedule idle for days counts as on time if its expression matched within the hour.
        if (auto prev = cron_prev_at_or_before(*expr, now))
            return static_cast<double>(whole_seconds_between(*prev, now));
    }
    return one_shot_lateness;
}

// The limit is inclusive: exactly 3600 s late still fires, while 3600.001 s is skipped.
bool fires_at(double lateness_secs) noexcept { return lateness_secs <= static_cast<double>(kMaxLatenessSecs); }

std::optional<CronTime> next_run_after(const CronExpr& expr, CronTime now, CronTime fire_time) noexcept {
    // For example, with fire_time 12:00 and a lagging now of 11:59, the search starts after 12:00
    // and cannot return 12:00 again.
    return cron_next_after(expr, std::max(now, fire_time));
}

}  // namespace kelto::schedule
