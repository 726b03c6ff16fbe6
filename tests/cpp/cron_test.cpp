/*
 * Table-driven tests for the cron module. They check parsing of whole expressions, single fields
 * and single values down to the exact error messages, the civil calendar conversions, and the next
 * and previous searches, including their finite window and the ends of the int64 time range.
 * Helpers build instants from UTC dates through days_from_civil, print results as calendar times
 * so failures are readable, and list set members so value sets compare as vectors. Each test
 * parses its expressions through parse_ok, which records a failure but returns a default CronExpr
 * so the remaining checks still run.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "schedule/cron.hpp"

namespace kelto {
namespace {

// Ends of the seconds range, used to check the calendar and the searches at their limits.
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();

// Builds a UTC instant by counting days since the epoch and adding the time of day. Parts are not
// range-checked, so h = 24 simply rolls arithmetically into the next day.
CronTime utc(std::int64_t y, unsigned mo, unsigned d, unsigned h = 0, unsigned mi = 0, unsigned s = 0,
             std::uint32_t ns = 0) {
    return CronTime{days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s, ns};
}

// Renders an optional instant as date and minute plus leftover seconds and nanos, so comparisons
// of two strings print readable times; "none" stands for no firing.
std::string show(std::optional<CronTime> t) {
    if (!t) return "none";
    const CivilMinute c = civil_minute(*t);
    char buf[96];
    std::snprintf(buf, sizeof buf, "%lld-%02u-%02u %02u:%02u (+%llds %uns)", static_cast<long long>(c.year), c.month,
                  c.day, c.hour, c.minute, static_cast<long long>(t->secs % 60), t->nanos);
    return buf;
}

// Parses text a test expects to be valid. On failure it records a non-fatal failure with the
// parser's message and returns a default CronExpr so the test can go on.
CronExpr parse_ok(const std::string& text) {
    auto r = parse_cron(text);
    EXPECT_TRUE(r.has_value()) << "'" << text << "': " << (r ? "" : r.error().message());
    return r ? *r : CronExpr{};
}

// Lists the set's values from 0..63 in ascending order, so a set compares against an expected
// vector and a mismatch prints its members.
std::vector<std::uint64_t> members(CronSet s) {
    std::vector<std::uint64_t> out;
    for (std::uint64_t v = 0; v < 64; ++v) {
        if (s.contains(v)) out.push_back(v);
    }
    return out;
}

// Inclusive list lo..hi. hi must be below the largest uint64, or v <= hi would never become false.
std::vector<std::uint64_t> range(std::uint64_t lo, std::uint64_t hi) {
    std::vector<std::uint64_t> out;
    for (std::uint64_t v = lo; v <= hi; ++v) out.push_back(v);
    return out;
}

// ---------------------------------------------------------------- parsing

TEST(CronParseTest, ErrorMessages) {
    struct Row { std::string text; std::string message; };
    // Messages echo the offending token after a fixed prefix. With a stepped range only the range
    // part is echoed: 30-10/5 reports 30-10. A range splits at its first dash, so -5 and 5- report
    // an empty number, 1-2-3 reports 2-3, and *-5 reports *.
    const Row rows[] = {
        // Field count, after trimming and macro lookup (macros are case-sensitive).
        {"", "cron expression needs exactly 5 fields, got 0"},
        {" \t\n\r\v\f ", "cron expression needs exactly 5 fields, got 0"},
        {"\u00a0\u3000\u2003", "cron expression needs exactly 5 fields, got 0"},
        {"@DAILY", "cron expression needs exactly 5 fields, got 1"},
        {"@Daily", "cron expression needs exactly 5 fields, got 1"},
        {"@daily *", "cron expression needs exactly 5 fields, got 2"},
        {"@reboot", "cron expression needs exactly 5 fields, got 1"},
        {"* * * *", "cron expression needs exactly 5 fields, got 4"},
        {"* * * * * *", "cron expression needs exactly 5 fields, got 6"},
        {"* * * * *\u00a0*", "cron expression needs exactly 5 fields, got 6"},
        {"*\u2028*\u2029*\u205f*\u1680*\u0085*", "cron expression needs exactly 5 fields, got 6"},
        // Values out of their field's range.
        {"61 * * * *", "cron value 61 out of range 0..=59"},
        {"60 * * * *", "cron value 60 out of range 0..=59"},
        {"* 24 * * *", "cron value 24 out of range 0..=23"},
        {"0 0 0 * *", "cron value 0 out of range 1..=31"},
        {"0 0 32 * *", "cron value 32 out of range 1..=31"},
        {"* * * 0 *", "cron value 0 out of range 1..=12"},
        {"* * * 13 *", "cron value 13 out of range 1..=12"},
        {"* * * * 8", "cron value 8 out of range 0..=7"},
        {"18446744073709551615 * * * *", "cron value 18446744073709551615 out of range 0..=59"},
        {"0-60 * * * *", "cron value 60 out of range 0..=59"},
        // Ranges.
        {"* * * * FRI-MON", "cron range start > end: FRI-MON"},
        {"30-10 * * * *", "cron range start > end: 30-10"},
        {"30-10/5 * * * *", "cron range start > end: 30-10"},
        {"* * * * MON-X", "invalid cron number: X"},
        {"- * * * *", "invalid cron number: "},
        {"-5 * * * *", "invalid cron number: "},
        {"5- * * * *", "invalid cron number: "},
        {"1-2-3 * * * *", "invalid cron number: 2-3"},
        {"*-5 * * * *", "invalid cron number: *"},
        // Steps.
        {"*/0 * * * *", "cron step must be > 0"},
        {"1-5/+0 * * * *", "cron step must be > 0"},
        {"x/0 * * * *", "cron step must be > 0"},  // the step is read before its base
        {"*/x * * * *", "invalid cron step: x"},
        {"5/ * * * *", "invalid cron step: "},
        {"*/+ * * * *", "invalid cron step: +"},
        {"*/- * * * *", "invalid cron step: -"},
        {"*/-1 * * * *", "invalid cron step: -1"},
        {"*/++1 * * * *", "invalid cron step: ++1"},
        {"*/5/2 * * * *", "invalid cron step: 5/2"},
        {"*/1 5 * * *", ""},
        {"*/18446744073709551616 * * * *", "invalid cron step: 18446744073709551616"},
        // Numbers and names.
        {"1,,2 * * * *", "invalid cron number: "},
        {",1 * * * *", "invalid cron number: "},
        {"1, * * * *", "invalid cron number: "},
        {"+ * * * *", "invalid cron number: +"},
        {"++1 * * * *", "invalid cron number: ++1"},
        {"1x * * * *", "invalid cron number: 1x"},
        {"99999999999999999999 * * * *", "invalid cron number: 99999999999999999999"},
        {"MON * * * *", "invalid cron number: MON"},           // minutes have no names
        {"* * * JAN-MON *", "invalid cron number: MON"},       // a weekday is no month
        {"* * * * JAN", "invalid cron number: JAN"},
        {"* * * * JANUARY", "invalid cron number: JANUARY"},
        {"* * * * MO", "invalid cron number: MO"},
        {"* * * * \xef\xbc\xad\xef\xbc\xaf\xef\xbc\xae", "invalid cron number: \xef\xbc\xad\xef\xbc\xaf\xef\xbc\xae"},
        {"*\u200b * * * *", "invalid cron number: *\u200b"},  // zero-width space is no blank
        {"*\x1c * * * *", "invalid cron number: *\x1c"},
        // The first failing field, and in it the first failing item, decides.
        {"61 24 * * *", "cron value 61 out of range 0..=59"},
        {"* 24 0 * *", "cron value 24 out of range 0..=23"},
        {"1,x,99 * * * *", "invalid cron number: x"},
        {"1,99,x * * * *", "cron value 99 out of range 0..=59"},
    };
    for (const auto& r : rows) {
        auto got = parse_cron(r.text);
        // Rows with an empty message must parse, so the table can hold valid look-alikes of the
        // failing rows.
        if (r.message.empty()) {
            EXPECT_TRUE(got.has_value()) << r.text;
            continue;
        }
        // ASSERT ends the test on an unexpected success, so error() is only read when the result
        // holds an error.
        ASSERT_FALSE(got.has_value()) << "'" << r.text << "' parsed";
        EXPECT_EQ(got.error().kind(), Error::Kind::Invalid) << r.text;
        EXPECT_EQ(got.error().message(), r.message) << "'" << r.text << "'";
    }
}

TEST(CronParseTest, FieldValueSets) {
    const std::span<const CronName> none;
    struct Row {
        std::string text;
        std::uint64_t min, max;
        std::span<const CronName> names;
        std::vector<std::uint64_t> values;
        bool restricted;
    };
    const Row rows[] = {
        {"*", 0, 59, none, range(0, 59), false},
        {"*/1", 0, 59, none, range(0, 59), true},
        {"*,*", 0, 59, none, range(0, 59), true},
        {"0-59", 0, 59, none, range(0, 59), true},
        {"5/15", 0, 59, none, {5}, true},
        {"10-30/10", 0, 59, none, {10, 20, 30}, true},
        {"10-31/10", 0, 59, none, {10, 20, 30}, true},
        {"*/25", 0, 59, none, {0, 25, 50}, true},
        {"*/100", 0, 59, none, {0}, true},
        {"58-59/18446744073709551615", 0, 59, none, {58}, true},
        {"*/18446744073709551615", 0, 59, none, {0}, true},
        {"1,2,1", 0, 59, none, {1, 2}, true},
        {"05", 0, 59, none, {5}, true},
        {"+5", 0, 59, none, {5}, true},
        {"0005/+010", 0, 59, none, {5}, true},
        {"59", 0, 59, none, {59}, true},
        {"*/2", 1, 31, none, {1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31}, true},
        {"*", 1, 12, kCronMonthNames, range(1, 12), false},
        {"jan-MAR/2,Dec", 1, 12, kCronMonthNames, {1, 3, 12}, true},
        {"mon,Tue,WED,7", 0, 7, kCronWeekdayNames, {1, 2, 3, 7}, true},
        {"*/7", 0, 7, kCronWeekdayNames, {0, 7}, true},
        {"sun-sat", 0, 7, kCronWeekdayNames, range(0, 6), true},
        {"5-7", 0, 7, kCronWeekdayNames, {5, 6, 7}, true},
    };
    for (const auto& r : rows) {
        auto f = parse_cron_field(r.text, r.min, r.max, r.names);
        ASSERT_TRUE(f.has_value()) << r.text << ": " << f.error().message();
        EXPECT_EQ(members(f->values), r.values) << r.text;
        EXPECT_EQ(f->restricted, r.restricted) << r.text;
    }
}

// Checks parse_cron_field's own errors and bounds first, then parse_cron_value alone against the
// weekday bounds 0..7.
TEST(CronParseTest, FieldAndValueErrors) {
    const std::span<const CronName> none;
    auto field_error = [](std::string_view text, std::uint64_t min, std::uint64_t max) {
        auto f = parse_cron_field(text, min, max, {});
        return f ? std::string("<ok>") : f.error().message();
    };
    EXPECT_EQ(field_error("", 0, 59), "empty cron field");
    // Bounds the value table cannot hold are refused, not written past.
    EXPECT_NE(field_error("*", 0, 64), "<ok>");
    EXPECT_NE(field_error("*", 5, 3), "<ok>");
    // 63 is the highest maximum a 64-bit table can hold, so it must still be accepted.
    EXPECT_EQ(field_error("*", 0, 63), "<ok>");

    struct Row { std::string text; std::span<const CronName> names; std::optional<std::uint64_t> value; std::string message; };
    // Names match case-insensitively, but only as a whole entry of the given table. Leading zeros
    // are accepted (007 is 7). No blanks are trimmed at this level, so " 1" fails.
    const Row rows[] = {
        {"mon", kCronWeekdayNames, 1, ""},
        {"Mon", kCronWeekdayNames, 1, ""},
        {"MON", kCronWeekdayNames, 1, ""},
        {"sUn", kCronWeekdayNames, 0, ""},
        {"jAn", kCronMonthNames, 1, ""},
        {"007", none, 7, ""},
        {"mon", kCronMonthNames, std::nullopt, "invalid cron number: mon"},
        {"", kCronWeekdayNames, std::nullopt, "invalid cron number: "},
        {"MONX", kCronWeekdayNames, std::nullopt, "invalid cron number: MONX"},
        {" 1", none, std::nullopt, "invalid cron number:  1"},
        {"8", kCronWeekdayNames, std::nullopt, "cron value 8 out of range 0..=7"},
    };
    for (const auto& r : rows) {
        // Every row uses bounds 0..7, so 8 is out of range even with the weekday table given.
        auto v = parse_cron_value(r.text, 0, 7, r.names);
        if (r.value) {
            ASSERT_TRUE(v.has_value()) << r.text;
            EXPECT_EQ(*v, *r.value) << r.text;
        } else {
            ASSERT_FALSE(v.has_value()) << r.text;
            EXPECT_EQ(v.error().kind(), Error::Kind::Invalid);
            EXPECT_EQ(v.error().message(), r.message) << r.text;
        }
    }
    // Names are checked against the range too (here a range that excludes Sunday).
    auto sun = parse_cron_value("SUN", 1, 7, kCronWeekdayNames);
    ASSERT_FALSE(sun.has_value());
    // The message reports the name's numeric value, 0 for SUN, not the name's text.
    EXPECT_EQ(sun.error().message(), "cron value 0 out of range 1..=7");
}

// Each macro must parse to the same CronExpr as its five-field form, also when wrapped in ASCII
// and non-ASCII blanks. @weekly leaves day of month unrestricted and restricts day of week, so
// only Sundays fire.
TEST(CronParseTest, MacrosExpandToTheirFields) {
    const std::pair<const char*, const char*> rows[] = {
        {"@hourly", "0 * * * *"},  {"@daily", "0 0 * * *"},   {"@midnight", "0 0 * * *"}, {"@weekly", "0 0 * * 0"},
        {"@monthly", "0 0 1 * *"}, {"@yearly", "0 0 1 1 *"}, {"@annually", "0 0 1 1 *"},
    };
    for (const auto& [macro, fields] : rows) {
        EXPECT_EQ(parse_ok(macro), parse_ok(fields)) << macro;
        EXPECT_EQ(parse_ok(std::string(" \t") + macro + "\u00a0\n"), parse_ok(fields)) << macro;
    }
    const CronExpr weekly = parse_ok("@weekly");
    EXPECT_FALSE(weekly.dom_restricted);
    EXPECT_TRUE(weekly.dow_restricted);
}

TEST(CronParseTest, FullExpressionLayout) {
    // The ideographic space and em space around the expression are trimmed, and only the weekday
    // field counts as restricted.
    const CronExpr e = parse_ok("\u3000 0 12 * * MON-FRI \t\u2003");
    EXPECT_EQ(members(e.minutes), std::vector<std::uint64_t>{0});
    EXPECT_EQ(members(e.hours), std::vector<std::uint64_t>{12});
    EXPECT_EQ(members(e.days_of_month), range(1, 31));
    EXPECT_EQ(members(e.months), range(1, 12));
    EXPECT_EQ(members(e.days_of_week), range(1, 5));
    EXPECT_FALSE(e.dom_restricted);
    EXPECT_TRUE(e.dow_restricted);

    // Blanks of any kind and amount separate fields.
    EXPECT_EQ(parse_ok("0\t\t12\u00a0*\u2009*\u0085mon-fri"), e);
    // With both day fields restricted, both flags are set, and NextFiring shows that either day
    // then fires.
    const CronExpr both = parse_ok("0 0 13 * FRI");
    EXPECT_TRUE(both.dom_restricted);
    EXPECT_TRUE(both.dow_restricted);
}

// ---------------------------------------------------------------- calendar

TEST(CronCalendarTest, KnownDaysAndWeekdays) {
    // Each row gives a date, its day count from 1970-01-01 and its weekday with Sunday as 0. For
    // example, 1970-01-01 is 4, a Thursday, and 2026-12-12 is 6, a Saturday.
    struct Row { std::int64_t y; unsigned m, d; std::int64_t days; unsigned weekday; };
    const Row rows[] = {
        {1970, 1, 1, 0, 4},           {1969, 12, 31, -1, 3},       {2000, 2, 29, 11016, 2},
        {2000, 3, 1, 11017, 3},       {1900, 3, 1, -25508, 4},     {1600, 3, 1, -135080, 3},
        {1, 1, 1, -719162, 1},        {9999, 12, 31, 2932896, 5},  {2026, 12, 12, 20799, 6},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(days_from_civil(r.y, r.m, r.d), r.days) << r.y << "-" << r.m << "-" << r.d;
        // Adds 1 h 2 min 7 s and 5 ns within the day. civil_minute must drop the seconds and nanos
        // and report hour 1, minute 2.
        const CivilMinute c = civil_minute(CronTime{r.days * 86400 + 3600 + 120 + 7, 5});
        EXPECT_EQ(c, (CivilMinute{r.y, r.m, r.d, 1, 2, r.weekday})) << r.y << "-" << r.m << "-" << r.d;
    }
    // The ends of the representable range.
    EXPECT_EQ(civil_minute(CronTime{kI64Max, 999'999'999}), (CivilMinute{292277026596, 12, 4, 15, 30, 0}));
    EXPECT_EQ(civil_minute(CronTime{kI64Min, 0}), (CivilMinute{-292277022657, 1, 27, 8, 29, 0}));
}

TEST(CronCalendarTest, DaysRoundTripAcrossEras) {
    // Every day of two 400-year cycles around the epoch and around year 0, then sparse far ones.
    auto check = [](std::int64_t days) {
        const CivilMinute c = civil_minute(CronTime{days * 86400, 0});
        ASSERT_EQ(days_from_civil(c.year, c.month, c.day), days) << days;
        ASSERT_EQ(c.weekday, static_cast<unsigned>(((days % 7) + 7 + 4) % 7)) << days;
    };
    for (std::int64_t d = -146097; d <= 146097; ++d) check(d);
    for (std::int64_t d = -719528 - 146097; d <= -719528 + 146097; ++d) check(d);
    // 106751991167300 is kI64Max / 86400 rounded down, so days * 86400 stays inside int64. Steps
    // of 1,000,000,007 days keep this sweep to about 213,000 checks.
    for (std::int64_t d = -106751991167300; d <= 106751991167300; d += 1'000'000'007) check(d);
}

TEST(CronCalendarTest, SystemClockConversion) {
    using namespace std::chrono;
    // -1500 ms must become -2 s plus 500,000,000 ns, with seconds floored and nanos kept
    // non-negative, and must round-trip to the same time_point. Seconds beyond what system_clock
    // can hold become its max or min.
    const auto tp = system_clock::time_point(duration_cast<system_clock::duration>(milliseconds(-1500)));
    EXPECT_EQ(CronTime::from_sys(tp), (CronTime{-2, 500'000'000}));
    EXPECT_EQ(CronTime::from_sys(tp).to_sys(), tp);
    EXPECT_EQ((CronTime{kI64Max, 0}).to_sys(), system_clock::time_point::max());
    EXPECT_EQ((CronTime{kI64Min, 0}).to_sys(), system_clock::time_point::min());
}

// ---------------------------------------------------------------- searches

struct SearchRow {
    std::string expr;
    CronTime from;
    std::optional<CronTime> next;  // cron_next_after(from)
};

// Compares through show(), so a wrong firing prints as a date instead of raw seconds.
void check_next(const std::vector<SearchRow>& rows) {
    for (const auto& r : rows) {
        const CronExpr e = parse_ok(r.expr);
        EXPECT_EQ(show(cron_next_after(e, r.from)), show(r.next)) << "'" << r.expr << "' after " << show(r.from);
    }
}

// Next firings are strictly later. From 2100-02-25 00:00 the first candidate is 00:01, so
// 2104-02-29 lies 2,108,159 minutes on and is found. From one nanosecond earlier the first
// candidate is 00:00, and the same date is 2,108,160 minutes away, just past the window.
TEST(CronSearchTest, NextFiring) {
    // The first rows show that any instant within 10:00, whole or fractional, moves to 10:01.
    check_next({
        {"* * * * *", utc(2026, 12, 12, 10, 0, 0), utc(2026, 12, 12, 10, 1)},
        {"* * * * *", utc(2026, 12, 12, 10, 0, 30, 500'000'000), utc(2026, 12, 12, 10, 1)},
        {"* * * * *", utc(2026, 12, 12, 10, 0, 59, 999'999'999), utc(2026, 12, 12, 10, 1)},
        {"* * * * *", utc(2026, 12, 31, 23, 59, 1), utc(2027, 1, 1)},
        // Weekdays at noon; blanks around the expression are ignored. 2026-12-12 is a Saturday.
        {"  0 12 * * MON-FRI  ", utc(2026, 12, 12, 10), utc(2026, 12, 14, 12)},
        {"  0 12 * * MON-FRI  ", utc(2026, 12, 14, 12), utc(2026, 12, 15, 12)},
        {"  0 12 * * MON-FRI  ", utc(2026, 12, 18, 12), utc(2026, 12, 21, 12)},
        // Sunday is 0 and 7.
        {"0 9 * * 7", utc(2026, 12, 12, 10), utc(2026, 12, 13, 9)},
        {"0 9 * * 0", utc(2026, 12, 12, 10), utc(2026, 12, 13, 9)},
        {"0 9 * * SUN", utc(2026, 12, 12, 10), utc(2026, 12, 13, 9)},
        {"0 9 * * 7", utc(2026, 12, 13, 9), utc(2026, 12, 20, 9)},
        {"0 9 * * 1-7", utc(2026, 12, 12, 10), utc(2026, 12, 13, 9)},
        {"0 9 * * 1-6", utc(2026, 12, 12, 10), utc(2026, 12, 14, 9)},
        // Both day fields restricted: either fires. 2026-12-13 is a Sunday, 2026-11-13 a Friday.
        {"0 0 13 * FRI", utc(2026, 12, 12), utc(2026, 12, 13)},
        {"0 0 13 * FRI", utc(2026, 12, 13), utc(2026, 12, 18)},
        {"0 0 13 * FRI", utc(2026, 11, 7), utc(2026, 11, 13)},
        {"0 0 13 * *", utc(2026, 12, 12), utc(2026, 12, 13)},
        {"0 0 13 * *", utc(2026, 12, 13), utc(2027, 1, 13)},
        {"0 0 * * FRI", utc(2026, 12, 12), utc(2026, 12, 18)},
        // */1 counts as restricted, so the OR rule makes every day fire.
        {"0 0 */1 * MON", utc(2026, 12, 12), utc(2026, 12, 13)},
        {"0 0 * * MON", utc(2026, 12, 12), utc(2026, 12, 14)},
        {"0 0 1-31 * MON", utc(2026, 12, 12), utc(2026, 12, 13)},
        // A restricted weekday rescues an impossible date.
        {"0 0 31 2 MON", utc(2026, 12, 12), utc(2027, 2, 1)},
        // No clamping of the 31st to shorter months.
        {"0 0 31 * *", utc(2026, 11, 1), utc(2026, 12, 31)},
        {"0 0 31 * *", utc(2027, 1, 31), utc(2027, 3, 31)},
        {"0 0 31 * *", utc(2027, 5, 31), utc(2027, 7, 31)},
        {"0 0 30 * *", utc(2027, 1, 30), utc(2027, 3, 30)},
        // Year and month ends.
        {"59 23 31 12 *", utc(2026, 12, 31, 23, 59), utc(2027, 12, 31, 23, 59)},
        {"@yearly", utc(2026, 12, 12), utc(2027, 1, 1)},
        {"@monthly", utc(2027, 2, 28, 23, 59, 59), utc(2027, 3, 1)},
        {"@weekly", utc(2026, 12, 12), utc(2026, 12, 13)},
        {"@hourly", utc(2026, 12, 12, 23, 0), utc(2026, 12, 13, 0, 0)},
        {"*/15 9-17/4 * JUN-AUG,dec *", utc(2026, 12, 12, 17, 45), utc(2026, 12, 13, 9, 0)},
        {"*/15 9-17/4 * JUN-AUG,dec *", utc(2026, 12, 31, 17, 45), utc(2027, 6, 1, 9, 0)},
        // Leap days: 2000 is a leap year, 1900 and 2100 are not.
        {"0 0 29 2 *", utc(1999, 3, 1), utc(2000, 2, 29)},
        {"0 0 29 2 *", utc(1897, 3, 1), std::nullopt},  // 1904 is beyond the window
        {"0 0 29 2 *", utc(1903, 3, 1), utc(1904, 2, 29)},
        {"0 0 29 2 *", utc(2096, 2, 28, 23, 59, 59), utc(2096, 2, 29)},
        {"0 0 29 2 *", utc(2096, 2, 29), std::nullopt},
        {"0 0 29 2 *", utc(2098, 6, 1), std::nullopt},
        // The window holds exactly 2,108,160 minutes after the first candidate.
        {"0 0 29 2 *", utc(2100, 2, 24, 23, 59, 59, 999'999'999), std::nullopt},
        {"0 0 29 2 *", utc(2100, 2, 25), utc(2104, 2, 29)},
        // Dates that never exist.
        {"0 0 31 2 *", utc(2026, 12, 12), std::nullopt},
        {"0 0 30 2 *", utc(2026, 12, 12), std::nullopt},
        {"0 0 31 4 *", utc(2026, 12, 12), std::nullopt},
        {"* * 31 2,4,6,9,11 *", utc(2026, 12, 12), std::nullopt},
        // Before the epoch: whole seconds are the floor of the instant.
        {"0 0 1 1 *", utc(1969, 12, 31, 23, 59, 59), utc(1970, 1, 1)},
        {"* * * * *", CronTime{-1, 500'000'000}, CronTime{0, 0}},
        {"* * * * *", CronTime{-61, 0}, CronTime{-60, 0}},
        {"* * * * *", CronTime{-60, 0}, CronTime{0, 0}},
    });
}

TEST(CronSearchTest, PreviousFiring) {
    struct Row { std::string expr; CronTime at; std::optional<CronTime> prev; };
    // Previous firings include the instant's own minute. At -1 s plus 999,999,999 ns the minute
    // starts at -60 s, and that minute is returned. Monday 11:59:59 falls back to Friday noon.
    const Row rows[] = {
        {"* * * * *", utc(2026, 12, 12, 10, 0, 59, 900'000'000), utc(2026, 12, 12, 10, 0)},
        {"* * * * *", utc(2026, 12, 12, 10, 0), utc(2026, 12, 12, 10, 0)},
        {"0 12 * * MON-FRI", utc(2026, 12, 14, 11, 59, 59), utc(2026, 12, 11, 12)},
        {"0 12 * * MON-FRI", utc(2026, 12, 14, 12, 0, 1), utc(2026, 12, 14, 12)},
        {"0 9 * * 7", utc(2026, 12, 19), utc(2026, 12, 13, 9)},
        {"0 0 13 * FRI", utc(2026, 12, 17), utc(2026, 12, 13)},
        {"0 0 31 * *", utc(2027, 3, 30), utc(2027, 1, 31)},
        {"59 23 31 12 *", utc(2026, 12, 31, 23, 58, 59), utc(2025, 12, 31, 23, 59)},
        {"0 0 1 1 *", utc(1969, 12, 31, 23, 59, 59), utc(1969, 1, 1)},
        {"* * * * *", CronTime{-1, 999'999'999}, CronTime{-60, 0}},
        // 2096-02-29 lies exactly 2,108,159 minutes before 2100-03-03 23:59, the last minute in reach.
        {"0 0 29 2 *", utc(2100, 3, 3, 23, 59, 59), utc(2096, 2, 29)},
        {"0 0 29 2 *", utc(2100, 3, 4), std::nullopt},
        {"0 0 29 2 *", utc(2000, 3, 1), utc(2000, 2, 29)},
        {"0 0 31 2 *", utc(2026, 12, 12), std::nullopt},
        {"0 0 31 4 *", utc(2026, 12, 12), std::nullopt},
    };
    for (const auto& r : rows) {
        const CronExpr e = parse_ok(r.expr);
        EXPECT_EQ(show(cron_prev_at_or_before(e, r.at)), show(r.prev)) << "'" << r.expr << "' at " << show(r.at);
    }
}

// cron_matches looks only at the minute an instant falls in, so 12:30:59.999999999 still matches
// minute 30. With both day fields restricted, a day matches if either field does: Sunday the 13th
// and Friday the 18th match, Monday the 14th does not.
TEST(CronSearchTest, MatchesIgnoresSecondsAndUsesTheDayRule) {
    const CronExpr e = parse_ok("30 12 13 * FRI");
    EXPECT_TRUE(cron_matches(e, utc(2026, 12, 13, 12, 30, 59, 999'999'999)));  // the 13th, a Sunday
    EXPECT_TRUE(cron_matches(e, utc(2026, 12, 18, 12, 30)));                   // a Friday
    EXPECT_FALSE(cron_matches(e, utc(2026, 12, 14, 12, 30)));
    EXPECT_FALSE(cron_matches(e, utc(2026, 12, 13, 12, 31)));
    EXPECT_FALSE(cron_matches(e, utc(2026, 12, 13, 13, 30)));
    // Sunday matches whether it is written 7 or 0.
    const CronExpr sunday7 = parse_ok("* * * * 7");
    EXPECT_TRUE(cron_matches(sunday7, utc(2026, 12, 13)));
    EXPECT_FALSE(cron_matches(sunday7, utc(2026, 12, 12)));
    EXPECT_TRUE(cron_matches(parse_ok("* * * * 0"), utc(2026, 12, 13)));
}

TEST(CronSearchTest, EndsOfTheTimeRangeNeitherOverflowNorHang) {
    // kI64Max is 7 seconds past this last whole minute, so no later minute exists.
    constexpr std::int64_t kLastMinute = kI64Max / 60 * 60;    // 9223372036854775800
    // Rounding kI64Min down to a minute would fall below kI64Min, so the first minute is the
    // negative of the last; kI64Min lies 8 seconds before it.
    constexpr std::int64_t kFirstMinute = -(kI64Max / 60) * 60;  // -9223372036854775800
    const CronExpr every = parse_ok("* * * * *");
    const CronExpr never = parse_ok("0 0 31 2 *");
    const CronExpr leap = parse_ok("0 0 29 2 *");

    EXPECT_EQ(show(cron_next_after(every, CronTime{kLastMinute - 60, 0})), show(CronTime{kLastMinute, 0}));
    // From the last minute nothing later exists, so the result must be none rather than a wrapped
    // value.
    EXPECT_EQ(cron_next_after(every, CronTime{kLastMinute, 0}), std::nullopt);
    EXPECT_EQ(cron_next_after(every, CronTime{kI64Max, 999'999'999}), std::nullopt);
    EXPECT_EQ(show(cron_prev_at_or_before(every, CronTime{kI64Max, 999'999'999})), show(CronTime{kLastMinute, 0}));

    EXPECT_EQ(show(cron_prev_at_or_before(every, CronTime{kFirstMinute + 5, 0})), show(CronTime{kFirstMinute, 0}));
    // kFirstMinute - 1 lies in a partial minute whose start is below kI64Min, so nothing at or
    // before it can be represented.
    EXPECT_EQ(cron_prev_at_or_before(every, CronTime{kFirstMinute - 1, 0}), std::nullopt);
    EXPECT_EQ(cron_prev_at_or_before(every, CronTime{kI64Min, 0}), std::nullopt);
    EXPECT_EQ(show(cron_next_after(every, CronTime{kI64Min, 0})), show(CronTime{kFirstMinute, 0}));

    // The never-matching expression forces the searches to exhaust their window or hit the edge of
    // the range from each extreme.
    for (CronTime t : {CronTime{kI64Max, 999'999'999}, CronTime{kI64Min, 0}, CronTime{kLastMinute - 1000, 0},
                       CronTime{kFirstMinute + 1000, 0}}) {
        EXPECT_EQ(cron_next_after(never, t), std::nullopt);
        EXPECT_EQ(cron_prev_at_or_before(never, t), std::nullopt);
        // Whatever a search finds lies on a whole minute inside the range and matches.
        for (auto found : {cron_next_after(leap, t), cron_prev_at_or_before(leap, t)}) {
            if (!found) continue;
            EXPECT_EQ(found->secs % 60, 0);
            EXPECT_EQ(found->nanos, 0u);
            EXPECT_TRUE(cron_matches(leap, *found));
        }
    }
}

}  // namespace
}  // namespace kelto
