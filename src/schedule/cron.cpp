/*
 * Parses five-field cron expressions, or one of the @ macros, into sets of allowed values, and
 * searches minutes since the Unix epoch for the next or previous minute that fires. parse_cron
 * trims the text, expands a macro, splits it on Unicode blanks and builds each field through
 * parse_cron_field and parse_cron_value. Every query turns CronTime seconds into an epoch minute
 * and day with floor_div, tests the date with day_fires, then tests the hour and minute. Searches
 * scan at most kCronSearchMinutes minutes, clamped so that converting a minute back to seconds
 * cannot overflow.
 */
#include "schedule/cron.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace kelto {
namespace {

constexpr std::int64_t kMinutesPerDay = 1440;
// Whole minutes whose second count still fits in CronTime::secs.
constexpr std::int64_t kMaxMinute = std::numeric_limits<std::int64_t>::max() / 60;
constexpr std::int64_t kMinMinute = std::numeric_limits<std::int64_t>::min() / 60;  // truncation = ceiling here
constexpr std::int64_t kYearLimit = 1'000'000'000'000;  // keeps days_from_civil far from overflow

// Rounds toward negative infinity, unlike built-in division: floor_div(-1, 60) gives -1, not 0, so
// the second before the epoch falls in minute -1 and on day -1.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// weekday runs from 0 for Sunday to 6 for Saturday, which is the numbering the cron day-of-week
// field uses.
struct CivilDay {
    std::int64_t year;
    unsigned month;
    unsigned day;
    unsigned weekday;
};

// Howard Hinnant's civil_from_days, in 64 bits: exact for every day a CronTime can reach.
CivilDay civil_day(std::int64_t days) noexcept {
    const std::int64_t z = days + 719468;
    const std::int64_t era = floor_div(z, 146097);
    const std::int64_t doe = z - era * 146097;                                 // [0, 146096]
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);          // [0, 365]
    const std::int64_t mp = (5 * doy + 2) / 153;                               // [0, 11], March first
    const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    // 1970-01-01 was a Thursday.
    const auto weekday = static_cast<unsigned>((days - 7 * floor_div(days, 7) + 4) % 7);
    return {year, month, day, weekday};
}

// When both the day-of-month and day-of-week fields are restricted, either one may match. "0 0 13
// * 5" fires on every 13th and on every Friday. A field value of 7 also counts as Sunday.
bool day_fires(const CronExpr& e, const CivilDay& c) noexcept {
    if (!e.months.contains(c.month)) return false;
    const bool dom = e.days_of_month.contains(c.day);
    const bool dow = e.days_of_week.contains(c.weekday) || (c.weekday == 0 && e.days_of_week.contains(7));
    if (e.dom_restricted && e.dow_restricted) return dom || dow;
    if (e.dom_restricted) return dom;
    if (e.dow_restricted) return dow;
    return true;
}

// minute_of_day must lie in [0, 1439]. For example, 754 splits into hour 12 and minute 34.
bool minute_of_day_fires(const CronExpr& e, std::int64_t minute_of_day) noexcept {
    return e.hours.contains(static_cast<std::uint64_t>(minute_of_day / 60)) &&
           e.minutes.contains(static_cast<std::uint64_t>(minute_of_day % 60));
}

// Callers keep `minute` within kMinMinute..kMaxMinute, so the multiplication by 60 stays in range.
CronTime at_minute(std::int64_t minute) noexcept { return CronTime{minute * 60, 0}; }

// Every minute in [lo, hi] is tested in order; a day whose date cannot fire is passed over
// whole, which gives the same first match as testing each of its minutes.
std::optional<std::int64_t> first_firing(const CronExpr& e, std::int64_t lo, std::int64_t hi) noexcept {
    std::int64_t m = lo;
    while (m <= hi) {
        const std::int64_t day = floor_div(m, kMinutesPerDay);
        const std::int64_t day_start = day * kMinutesPerDay;
        // Clipping to hi keeps the inner scan inside the range when the range ends partway through
        // a day.
        const std::int64_t day_last = std::min(hi, day_start + kMinutesPerDay - 1);
        if (day_fires(e, civil_day(day))) {
            for (; m <= day_last; ++m) {
                if (minute_of_day_fires(e, m - day_start)) return m;
            }
        }
        // Reached after a day that cannot fire, or whose remaining minutes all failed. The next
        // pass starts at midnight of the following day.
        m = day_last + 1;
    }
    return std::nullopt;
}

// Mirrors first_firing, scanning downward from hi and returning the latest firing minute in [lo,
// hi].
std::optional<std::int64_t> last_firing(const CronExpr& e, std::int64_t lo, std::int64_t hi) noexcept {
    std::int64_t m = hi;
    while (m >= lo) {
        const std::int64_t day = floor_div(m, kMinutesPerDay);
        const std::int64_t day_start = std::max(lo, day * kMinutesPerDay);
        if (day_fires(e, civil_day(day))) {
            for (; m >= day_start; --m) {
                // The minute of day is measured from the true midnight, not from day_start,
                // because day_start may be lo partway through the day.
                if (minute_of_day_fires(e, m - day * kMinutesPerDay)) return m;
            }
        }
        m = day_start - 1;
    }
    return std::nullopt;
}

// Unicode White_Space, decoded from UTF-8: the byte length of the whitespace character
// at `i`, or 0. Lead bytes never occur inside another character, so scanning byte by
// byte cannot split one; malformed bytes simply count as non-space.
std::size_t space_len(std::string_view s, std::size_t i) noexcept {
    // Bytes past the end read as 0, which matches no continuation byte, so a truncated sequence at
    // the end of the text counts as non-space.
    const auto at = [&](std::size_t k) -> unsigned { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
    const unsigned c = at(i);
    // Covers the ASCII space plus tab, line feed, vertical tab, form feed and carriage return.
    if (c == 0x20 || (c >= 0x09 && c <= 0x0d)) return 1;
    if (c == 0xc2) return (at(i + 1) == 0x85 || at(i + 1) == 0xa0) ? 2 : 0;  // U+0085, U+00A0
    const unsigned b1 = at(i + 1), b2 = at(i + 2);
    if (c == 0xe1) return (b1 == 0x9a && b2 == 0x80) ? 3 : 0;  // U+1680
    if (c == 0xe2) {
        if (b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8a) || b2 == 0xa8 || b2 == 0xa9 || b2 == 0xaf)) return 3;
        return (b1 == 0x81 && b2 == 0x9f) ? 3 : 0;  // U+205F
    }
    if (c == 0xe3) return (b1 == 0x80 && b2 == 0x80) ? 3 : 0;  // U+3000
    return 0;
}

// The non-blank pieces of `text`, in order.
std::vector<std::string_view> split_blank(std::string_view text) {
    // start holds npos while outside a piece. " a  b " gives {"a", "b"}. Empty or all-blank text
    // gives no pieces, which parse_cron reports as 0 fields.
    std::vector<std::string_view> pieces;
    std::size_t i = 0, start = std::string_view::npos;
    while (i < text.size()) {
        const std::size_t n = space_len(text, i);
        if (n == 0) {
            if (start == std::string_view::npos) start = i;
            ++i;
            continue;
        }
        if (start != std::string_view::npos) pieces.push_back(text.substr(start, i - start));
        start = std::string_view::npos;
        i += n;
    }
    if (start != std::string_view::npos) pieces.push_back(text.substr(start));
    return pieces;
}

std::string_view trim_blank(std::string_view text) noexcept {
    // end is one past the last non-blank byte seen so far, so trailing blanks are dropped.
    // All-blank text gives an empty view.
    std::size_t first = std::string_view::npos, end = 0, i = 0;
    while (i < text.size()) {
        const std::size_t n = space_len(text, i);
        if (n == 0) {
            if (first == std::string_view::npos) first = i;
            end = ++i;
        } else {
            i += n;
        }
    }
    return first == std::string_view::npos ? std::string_view{} : text.substr(first, end - first);
}

// "+"? digits+, without overflow.
std::optional<std::uint64_t> parse_decimal(std::string_view t) noexcept {
    // A single leading '+' is allowed. A bare "+", an empty string or a '-' is rejected.
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char ch : t) {
        if (ch < '0' || ch > '9') return std::nullopt;
        const auto d = static_cast<std::uint64_t>(ch - '0');
        // v * 10 + d fits exactly when v <= (max - d) / 10. 18446744073709551615 is accepted;
        // 18446744073709551616 returns nullopt.
        if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

bool ascii_iequal(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    // Only ASCII letters are folded, so "mOn" equals "MON" while non-ASCII bytes must match
    // exactly.
    const auto fold = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; };
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (fold(a[i]) != fold(b[i])) return false;
    }
    return true;
}

struct Macro {
    std::string_view name;
    std::string_view expansion;
};
// Each macro must match the whole trimmed text, case-sensitively. "@daily" and "@midnight" expand
// alike, as do "@yearly" and "@annually".
constexpr Macro kMacros[] = {
    {"@hourly", "0 * * * *"},  {"@daily", "0 0 * * *"},   {"@midnight", "0 0 * * *"}, {"@weekly", "0 0 * * 0"},
    {"@monthly", "0 0 1 * *"}, {"@yearly", "0 0 1 1 *"}, {"@annually", "0 0 1 1 *"},
};

std::string cat(std::string_view a, std::string_view b) {
    std::string s(a);
    s.append(b);
    return s;
}

}  // namespace

// floor keeps nanos in [0, 1e9) before the epoch: half a second before it gives secs -1 and nanos
// 500000000.
CronTime CronTime::from_sys(std::chrono::system_clock::time_point tp) noexcept {
    using namespace std::chrono;
    const auto since = tp.time_since_epoch();
    const auto whole = floor<seconds>(since);
    return CronTime{static_cast<std::int64_t>(whole.count()),
                    static_cast<std::uint32_t>(duration_cast<nanoseconds>(since - whole).count())};
}

std::chrono::system_clock::time_point CronTime::to_sys() const noexcept {
    using namespace std::chrono;
    using D = system_clock::duration;
    using TP = system_clock::time_point;
    // One second of margin keeps the sub-second part from tipping over either end.
    if (secs >= duration_cast<seconds>(D::max()).count()) return TP::max();
    // Times past either end of system_clock's range saturate to its extreme time points instead of
    // overflowing.
    if (secs <= duration_cast<seconds>(D::min()).count()) return TP::min();
    return TP(duration_cast<D>(seconds(secs)) + duration_cast<D>(nanoseconds(nanos)));
}

// Floor division puts minute -1 at 1969-12-31 23:59, not at the epoch.
CivilMinute civil_minute(CronTime t) noexcept {
    const std::int64_t minute = floor_div(t.secs, 60);
    const std::int64_t day = floor_div(minute, kMinutesPerDay);
    const std::int64_t of_day = minute - day * kMinutesPerDay;
    const CivilDay c = civil_day(day);
    return {c.year, c.month, c.day, static_cast<unsigned>(of_day / 60), static_cast<unsigned>(of_day % 60), c.weekday};
}

// Inverse of civil_day. mp counts months from March, so February's leap day ends the counted year.
// Traced for 1970-01-01: y = 1969, era = 4, yoe = 369, mp = 10, doy = 306, doe = 135080, and
// 584388 + 135080 - 719468 = 0.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) noexcept {
    const std::int64_t y = std::clamp(year, -kYearLimit, kYearLimit) - (month <= 2 ? 1 : 0);
    const std::int64_t era = floor_div(y, 400);
    const std::int64_t yoe = y - era * 400;
    const std::int64_t mp = month > 2 ? month - 3 : month + 9;
    const std::int64_t doy = (153 * mp + 2) / 5 + static_cast<std::int64_t>(day) - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// Names are tried before digits, and the range check applies to both. A name whose value lies
// outside [min, max] is rejected like a number would be.
Result<std::uint64_t> parse_cron_value(std::string_view text, std::uint64_t min, std::uint64_t max,
                                       std::span<const CronName> names) {
    std::optional<std::uint64_t> value;
    for (const CronName& n : names) {
        if (ascii_iequal(text, n.name)) {
            value = n.value;
            break;
        }
    }
    if (!value) value = parse_decimal(text);
    if (!value) return Error::invalid(cat("invalid cron number: ", text));
    if (*value < min || *value > max) {
        return Error::invalid("cron value " + std::to_string(*value) + " out of range " + std::to_string(min) +
                              "..=" + std::to_string(max));
    }
    return *value;
}

Result<CronField> parse_cron_field(std::string_view text, std::uint64_t min, std::uint64_t max,
                                   std::span<const CronName> names) {
    if (text.empty()) return Error::invalid("empty cron field");
    // Bounds are refused before any item is read. Every bound set that parse_cron passes stays
    // within 0..63.
    if (min > max || max > 63) {
        return Error::invalid("cron field bounds " + std::to_string(min) + "..=" + std::to_string(max) +
                              " are not supported");
    }
    CronField field;
    field.restricted = text != "*";
    std::size_t pos = 0;
    while (true) {
        const std::size_t comma = text.find(',', pos);
        // An empty item, as in "1,,2" or a trailing comma, goes on to parse_cron_value and fails
        // there as an invalid number.
        const std::string_view item = text.substr(pos, comma == std::string_view::npos ? text.npos : comma - pos);

        std::string_view base = item;
        std::uint64_t step = 1;
        if (const std::size_t slash = item.find('/'); slash != std::string_view::npos) {
            const std::string_view step_text = item.substr(slash + 1);
            base = item.substr(0, slash);
            const auto parsed = parse_decimal(step_text);
            if (!parsed) return Error::invalid(cat("invalid cron step: ", step_text));
            if (*parsed == 0) return Error::invalid("cron step must be > 0");
            step = *parsed;
        }

        std::uint64_t start = min, end = max;
        if (base != "*") {
            // Either end of a range may be a name or a number. "MON-FRI" and "1-5" parse alike
            // when the names list maps them so.
            if (const std::size_t dash = base.find('-'); dash != std::string_view::npos) {
                auto lo = parse_cron_value(base.substr(0, dash), min, max, names);
                if (!lo) return std::move(lo).error();
                auto hi = parse_cron_value(base.substr(dash + 1), min, max, names);
                if (!hi) return std::move(hi).error();
                if (*lo > *hi) return Error::invalid(cat("cron range start > end: ", base));
                start = *lo;
                end = *hi;
            } else {
                auto one = parse_cron_value(base, min, max, names);
                if (!one) return std::move(one).error();
                start = end = *one;  // a step after a single value selects just that value
            }
        }
        // Stops before the running value could pass `end`, so a huge step cannot wrap.
        for (std::uint64_t v = start;; v += step) {
            field.values.insert(v);
            // Since v never exceeds end, end - v cannot wrap. For 0-59/25 the values are 0, 25 and
            // 50; at 50, 59 - 50 = 9 < 25 ends the loop.
            if (end - v < step) break;
        }

        if (comma == std::string_view::npos) break;
        pos = comma + 1;
    }
    return field;
}

Result<CronExpr> parse_cron(std::string_view text) {
    // Blanks are trimmed first, so " @daily " still expands. A macro followed by more text is not
    // expanded and fails the field count.
    text = trim_blank(text);
    for (const Macro& m : kMacros) {
        if (text == m.name) {
            text = m.expansion;
            break;
        }
    }
    const std::vector<std::string_view> pieces = split_blank(text);
    if (pieces.size() != 5) {
        return Error::invalid("cron expression needs exactly 5 fields, got " + std::to_string(pieces.size()));
    }
    struct FieldBounds {
        std::uint64_t min, max;
        std::span<const CronName> names;
    };
    // In order: minute, hour, day of month, month, day of week. Day of week accepts 0 to 7, and
    // day_fires treats both 0 and 7 as Sunday.
    const std::array<FieldBounds, 5> bounds{{
        {0, 59, {}},
        {0, 23, {}},
        {1, 31, {}},
        {1, 12, kCronMonthNames},
        {0, 7, kCronWeekdayNames},
    }};
    std::array<CronField, 5> fields;
    for (std::size_t i = 0; i < 5; ++i) {
        auto f = parse_cron_field(pieces[i], bounds[i].min, bounds[i].max, bounds[i].names);
        if (!f) return std::move(f).error();
        fields[i] = *f;
    }
    CronExpr e;
    e.minutes = fields[0].values;
    e.hours = fields[1].values;
    e.days_of_month = fields[2].values;
    e.months = fields[3].values;
    e.days_of_week = fields[4].values;
    e.dom_restricted = fields[2].restricted;
    e.dow_restricted = fields[4].restricted;
    return e;
}

// Seconds and nanoseconds are ignored: any instant inside a firing minute matches.
bool cron_matches(const CronExpr& expr, CronTime t) noexcept {
    const std::int64_t minute = floor_div(t.secs, 60);
    const std::int64_t day = floor_div(minute, kMinutesPerDay);
    return day_fires(expr, civil_day(day)) && minute_of_day_fires(expr, minute - day * kMinutesPerDay);
}

// The search starts at the minute after t's minute, so the result is strictly later: t at 12:00:30
// starts the search at 12:01. Returns nullopt when no firing lies within the scanned span.
std::optional<CronTime> cron_next_after(const CronExpr& expr, CronTime t) noexcept {
    // floor(secs / 60) <= kMaxMinute, so neither bound can overflow.
    const std::int64_t first = floor_div(t.secs, 60) + 1;
    const std::int64_t last = std::min(first + (kCronSearchMinutes - 1), kMaxMinute);
    const auto found = first_firing(expr, first, last);
    if (!found) return std::nullopt;
    return at_minute(*found);
}

// t's own minute is included. At 12:00:30 with a firing at 12:00, this returns 12:00:00, the start
// of that minute, which is earlier than t itself.
std::optional<CronTime> cron_prev_at_or_before(const CronExpr& expr, CronTime t) noexcept {
    const std::int64_t first = floor_div(t.secs, 60);
    // The minute holding the earliest instants starts before the range; it cannot be returned.
    const std::int64_t last = std::max(first - (kCronSearchMinutes - 1), kMinMinute);
    const auto found = last_firing(expr, last, first);
    if (!found) return std::nullopt;
    return at_minute(*found);
}

}  // namespace kelto
