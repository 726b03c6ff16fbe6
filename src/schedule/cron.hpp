// Five-field cron expressions in UTC: the parser, the per-minute match and the
// two bounded searches the scheduler uses to find firing minutes.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "common/error.hpp"

namespace kelto {

// A UTC instant: whole seconds since the Unix epoch (negative before it) and the
// nanoseconds past that second, so `secs` is always the floor of the instant.
struct CronTime {
    std::int64_t secs = 0;
    std::uint32_t nanos = 0;  // 0 ..= 999'999'999

    // Never fails; thread-safe.
    static CronTime from_sys(std::chrono::system_clock::time_point tp) noexcept;
    // Clamped to the clock's range instead of wrapping. Never fails; thread-safe.
    std::chrono::system_clock::time_point to_sys() const noexcept;

    constexpr auto operator<=>(const CronTime&) const noexcept = default;
};

// The UTC calendar fields of a minute.
struct CivilMinute {
    std::int64_t year;
    unsigned month;    // 1 ..= 12
    unsigned day;      // 1 ..= 31
    unsigned hour;     // 0 ..= 23
    unsigned minute;   // 0 ..= 59
    unsigned weekday;  // 0 = Sunday ..= 6 = Saturday

    constexpr bool operator==(const CivilMinute&) const noexcept = default;
};

// Proleptic Gregorian calendar over the whole CronTime range. Never fail; thread-safe.
CivilMinute civil_minute(CronTime t) noexcept;
// Days since 1970-01-01 of a date; month 1..=12 and day 1..=31 (not checked against the
// month); years beyond +-10^12 are clamped there.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) noexcept;

// A set of small values (at most 0 ..= 63).
class CronSet {
public:
    constexpr CronSet() = default;
    constexpr explicit CronSet(std::uint64_t bits) : bits_(bits) {}
    constexpr bool contains(std::uint64_t v) const noexcept { return v < 64 && ((bits_ >> v) & 1u) != 0; }
    constexpr void insert(std::uint64_t v) noexcept {
        if (v < 64) bits_ |= std::uint64_t{1} << v;
    }
    constexpr std::uint64_t bits() const noexcept { return bits_; }
    constexpr bool operator==(const CronSet&) const noexcept = default;

private:
    std::uint64_t bits_ = 0;
};

// One parsed field: the values it selects and whether its text was anything but "*".
struct CronField {
    CronSet values;
    bool restricted = false;

    constexpr bool operator==(const CronField&) const noexcept = default;
};

struct CronExpr {
    CronSet minutes;        // 0 ..= 59
    CronSet hours;          // 0 ..= 23
    CronSet days_of_month;  // 1 ..= 31
    CronSet months;         // 1 ..= 12
    CronSet days_of_week;   // 0 ..= 7; 0 and 7 are both Sunday
    bool dom_restricted = false;
    bool dow_restricted = false;

    constexpr bool operator==(const CronExpr&) const noexcept = default;
};

// A name a field accepts in place of a number, matched case-insensitively (ASCII).
struct CronName {
    std::string_view name;
    std::uint64_t value;
};
inline constexpr CronName kCronMonthNames[] = {
    {"JAN", 1}, {"FEB", 2}, {"MAR", 3}, {"APR", 4},  {"MAY", 5},  {"JUN", 6},
    {"JUL", 7}, {"AUG", 8}, {"SEP", 9}, {"OCT", 10}, {"NOV", 11}, {"DEC", 12},
};
inline constexpr CronName kCronWeekdayNames[] = {
    {"SUN", 0}, {"MON", 1}, {"TUE", 2}, {"WED", 3}, {"THU", 4}, {"FRI", 5}, {"SAT", 6},
};

// Parses a five-field expression or one of the @ macros (@hourly, @daily, @midnight,
// @weekly, @monthly, @yearly, @annually), surrounding whitespace ignored.
// Fails with Error::Invalid naming the first bad field item. Thread-safe.
Result<CronExpr> parse_cron(std::string_view text);

// One field: comma-separated items, each "*", a value or a range, optionally "/step".
// Requires min <= max <= 63 (else Error::Invalid). Fails with Error::Invalid. Thread-safe.
Result<CronField> parse_cron_field(std::string_view text, std::uint64_t min, std::uint64_t max,
                                   std::span<const CronName> names);

// One value: a name of `names` or a decimal number, within min ..= max.
// Fails with Error::Invalid. Thread-safe.
Result<std::uint64_t> parse_cron_value(std::string_view text, std::uint64_t min, std::uint64_t max,
                                       std::span<const CronName> names);

// Whether the minute holding `t` fires (seconds and below are ignored). Never fails; thread-safe.
bool cron_matches(const CronExpr& expr, CronTime t) noexcept;

// How many minutes each search looks at: 1,464 days, more than four years with a leap day.
inline constexpr std::int64_t kCronSearchMinutes = 2'108'160;

// The first firing minute strictly after `t`, looking at most kCronSearchMinutes minutes
// ahead; none when nothing fires in that window or before the end of the CronTime range.
// Results have nanos 0 and secs a multiple of 60. Never fails; thread-safe.
std::optional<CronTime> cron_next_after(const CronExpr& expr, CronTime t) noexcept;

// The last firing minute at or before `t`, looking at most kCronSearchMinutes minutes back
// (the minute holding `t` included); none when nothing fires in that window.
// Never fails; thread-safe.
std::optional<CronTime> cron_prev_at_or_before(const CronExpr& expr, CronTime t) noexcept;

}  // namespace kelto
