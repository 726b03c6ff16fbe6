/*
 * Tests the scheduling rules against hand-worked UTC times. A table of due schedules checks three
 * things: the lateness a tick computes, whether that lateness still fires, and the next run an
 * expression gives. Smaller tests pin whole-second truncation, the text form of a fire time, the
 * determinism and version bits of a tick's job id, and the clamping of a list limit. The two
 * helpers below build each instant from a civil date, so every expectation reads as a calendar
 * time.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "schedule/schedule_rules.hpp"

namespace kelto::schedule {
namespace {

// Builds an instant from a UTC civil date: days_from_civil's day count times 86,400, plus the
// clock seconds. For example, utc(2024, 1, 1) is day 19,723, giving 1,704,067,200 seconds, the
// value the fire-time text test expects in nanoseconds.
CronTime utc(std::int64_t y, unsigned mo, unsigned d, unsigned h = 0, unsigned mi = 0, unsigned s = 0,
             std::uint32_t nanos = 0) {
    return CronTime{days_from_civil(y, mo, d) * 86'400 + h * 3600 + mi * 60 + s, nanos};
}

// Adds in 128-bit nanoseconds so the sum carries across the second boundary. For example, adding 0
// s and 1.5e9 ns to {t, 0} yields {t + 1, 500'000'000}.
CronTime plus(CronTime t, std::int64_t secs, std::int64_t nanos = 0) {
    __int128 total = static_cast<__int128>(t.secs) * 1'000'000'000 + t.nanos + secs * 1'000'000'000LL + nanos;
    return CronTime{static_cast<std::int64_t>(total / 1'000'000'000),
                    static_cast<std::uint32_t>(total % 1'000'000'000)};
}

// One due schedule as a tick meets it, and what the rules make of it.
struct LatenessCase {
    std::string what;
    std::optional<std::string> expr;  // absent: a one-shot
    CronTime fire_time;               // the stored next run
    CronTime now;                     // the process clock
    bool exact_one_shot;              // one-shot lateness in fractional seconds (as the database measures it)
    // Expected seconds late as tick_lateness returns them, and fires_at's verdict on that value.
    double lateness;
    bool fires;
    // Expected next run for a recurring schedule; empty for a one-shot, since next_run_after is
    // only asked when there is an expression.
    std::optional<CronTime> next_run;
};

// The rows show the threshold is inclusive at 3,600 seconds. Recurring 3,600 fires and 3,601 is
// skipped, and a one-shot measured exactly at 3,600.5 is skipped while its whole-second count of
// 3,600 fires.
TEST(ScheduleRules, LatenessTable) {
    const CronTime jan2 = utc(2024, 1, 2);
    const std::vector<LatenessCase> cases = {
        {"daily ticked at 00:30 fires", "@daily", jan2, utc(2024, 1, 2, 0, 30), false, 1800, true, utc(2024, 1, 3)},
        {"daily ticked at 01:30 is skipped", "@daily", jan2, utc(2024, 1, 2, 1, 30), false, 5400, false,
         utc(2024, 1, 3)},
        {"exactly an hour late fires", "@daily", jan2, utc(2024, 1, 2, 1), false, 3600, true, utc(2024, 1, 3)},
        {"an hour and a second is skipped", "@daily", jan2, utc(2024, 1, 2, 1, 0, 1), false, 3601, false,
         utc(2024, 1, 3)},
        {"recurring lateness is whole seconds", "@daily", jan2, utc(2024, 1, 2, 1, 0, 0, 999'999'999), false, 3600,
         true, utc(2024, 1, 3)},
        // Measured from the expression's last match, not from the stale next run.
        {"hourly idle for three days fires", "@hourly", utc(2024, 1, 2, 10), utc(2024, 1, 5, 10, 20), false, 1200,
         true, utc(2024, 1, 5, 11)},
        {"weekly whose last match is a day old is skipped", "@weekly", utc(2024, 1, 7), utc(2024, 1, 8, 0, 5), false,
         86'700, false, utc(2024, 1, 14)},
        // 29 February: no match in the 1,464 days before 2103 (2100 is no leap year).
        {"no earlier match: the one-shot rule", "0 0 29 2 *", utc(2096, 2, 29), utc(2103, 1, 1), false,
         static_cast<double>(utc(2103, 1, 1).secs - utc(2096, 2, 29).secs), false, utc(2104, 2, 29)},
        // A process clock behind the clock that found the schedule due.
        {"clock behind the fire time", "* * * * *", utc(2024, 1, 2, 10), utc(2024, 1, 2, 9, 58, 30), false, 30, true,
         utc(2024, 1, 2, 10, 1)},
        {"one-shot ten minutes late", std::nullopt, jan2, utc(2024, 1, 2, 0, 10), false, 600, true, std::nullopt},
        {"one-shot two hours late", std::nullopt, jan2, utc(2024, 1, 2, 2), false, 7200, false, std::nullopt},
        {"one-shot in whole seconds", std::nullopt, jan2, plus(jan2, 3600, 500'000'000), false, 3600, true,
         std::nullopt},
        {"one-shot in whole seconds, almost 3601", std::nullopt, jan2, plus(jan2, 3600, 999'999'999), false, 3600,
         true, std::nullopt},
        {"one-shot exactly", std::nullopt, jan2, plus(jan2, 3600, 500'000'000), true, 3600.5, false, std::nullopt},
        {"one-shot exactly an hour", std::nullopt, jan2, plus(jan2, 3600), true, 3600, true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<CronExpr> expr;
        if (c.expr) {
            auto parsed = parse_cron(*c.expr);
            ASSERT_TRUE(parsed.has_value());
            expr = *parsed;
        }
        // The one-shot lateness is worked out here and handed in, so a row picks whole or
        // fractional seconds. With an expression that has an earlier match, tick_lateness measures
        // from that match instead. In the clock-behind row the whole-second value would be -90,
        // yet the result is 30: 9:58:30 is 30 seconds after the 9:58 match.
        const double one_shot = c.exact_one_shot ? seconds_between(c.fire_time, c.now)
                                                 : static_cast<double>(whole_seconds_between(c.fire_time, c.now));
        // A null expression marks a one-shot.
        const double lateness = tick_lateness(expr ? &*expr : nullptr, c.now, one_shot);
        EXPECT_DOUBLE_EQ(lateness, c.lateness);
        EXPECT_EQ(fires_at(lateness), c.fires);
        std::optional<CronTime> next;
        // The stored fire time is passed as well. In the clock-behind row, now is 9:58:30 yet the
        // next run is 10:01, the match after the stored 10:00, not the one after now.
        if (expr) next = next_run_after(*expr, c.now, c.fire_time);
        EXPECT_EQ(next, c.next_run);
    }
}

// Truncation goes toward zero in both directions, so 1.999999999 gives 1 and its reverse -1. The
// full int64 span, whose difference overflows, comes back as INT64_MAX.
TEST(ScheduleRules, WholeSecondsTruncateTowardZero) {
    const CronTime t = utc(2024, 1, 1);
    EXPECT_EQ(whole_seconds_between(t, plus(t, 1, 999'999'999)), 1);
    EXPECT_EQ(whole_seconds_between(plus(t, 1, 999'999'999), t), -1);
    EXPECT_EQ(whole_seconds_between(t, t), 0);
    EXPECT_EQ(whole_seconds_between(CronTime{INT64_MIN, 0}, CronTime{INT64_MAX, 0}), INT64_MAX);
    EXPECT_DOUBLE_EQ(seconds_between(t, plus(t, 2, 250'000'000)), 2.25);
}

// A fire time whose nanosecond count fits a signed 64-bit value prints as that count, negatives
// included: {-1, 500} is -1 s plus 500 ns, so -999999500. Later times print as RFC 3339 in UTC,
// with the fraction shown in 3, 6 or 9 digits as needed and left off when zero.
TEST(ScheduleRules, FireTimeTextIsNanosecondsOrRfc3339BeyondThem) {
    EXPECT_EQ(fire_time_text(CronTime{0, 0}), "0");
    EXPECT_EQ(fire_time_text(utc(2024, 1, 1)), "1704067200000000000");
    EXPECT_EQ(fire_time_text(CronTime{-1, 0}), "-1000000000");
    EXPECT_EQ(fire_time_text(CronTime{-1, 500}), "-999999500");
    // Beyond 2262-04-11 nanoseconds no longer fit 64 bits.
    EXPECT_EQ(fire_time_text(CronTime{10'000'000'000, 0}), "2286-11-20T17:46:40+00:00");
    EXPECT_EQ(fire_time_text(CronTime{10'000'000'000, 500'000'000}), "2286-11-20T17:46:40.500+00:00");
    EXPECT_EQ(fire_time_text(CronTime{10'000'000'000, 123'456'000}), "2286-11-20T17:46:40.123456+00:00");
    EXPECT_EQ(fire_time_text(CronTime{10'000'000'000, 1}), "2286-11-20T17:46:40.000000001+00:00");
    EXPECT_EQ(fire_time_text(utc(1600, 3, 1, 12, 0, 5)), "1600-03-01T12:00:05+00:00");
}

// The id depends only on namespace, name and fire time: equal inputs give equal ids, and one
// minute's difference changes it. The high nibble of byte 6 carries version 8, and the top two
// bits of byte 8 carry the variant bits 10.
TEST(ScheduleRules, TickJobIdIsAStableVersion8Uuid) {
    // Golden values computed outside this code base.
    EXPECT_EQ(tick_job_id("", "nightly", utc(2024, 1, 1)).to_string(), "8190043b-8e8b-81a1-a9e4-d45b58178ee0");
    EXPECT_EQ(tick_job_id("acme", "nightly", utc(2024, 1, 1)).to_string(), "3085ace2-5b19-800f-a398-eca2ca0926ab");
    EXPECT_EQ(tick_job_id("", "far", CronTime{10'000'000'000, 500'000'000}).to_string(),
              "87bbbc80-3d8e-8394-b3a0-d9c4a50182f3");
    const JobId id = tick_job_id("app", "x", utc(2024, 5, 5, 5, 5));
    EXPECT_EQ(id.bytes[6] >> 4, 8);
    EXPECT_EQ(id.bytes[8] & 0xC0, 0x80);
    EXPECT_EQ(id, tick_job_id("app", "x", utc(2024, 5, 5, 5, 5)));
    EXPECT_NE(id, tick_job_id("app", "x", utc(2024, 5, 5, 5, 6)));
    // The separators keep the parts apart.
    EXPECT_NE(tick_job_id("ab", "c", utc(2024, 1, 1)), tick_job_id("a", "bc", utc(2024, 1, 1)));
}

// Limits are held within 1 to 10,000: zero becomes 1, and anything above 10,000 up to UINT32_MAX
// becomes 10,000.
TEST(ScheduleRules, ListLimitIsClamped) {
    EXPECT_EQ(clamp_list_limit(0), 1u);
    EXPECT_EQ(clamp_list_limit(1), 1u);
    EXPECT_EQ(clamp_list_limit(10'000), 10'000u);
    EXPECT_EQ(clamp_list_limit(10'001), 10'000u);
    EXPECT_EQ(clamp_list_limit(UINT32_MAX), 10'000u);
}

}  // namespace
}  // namespace kelto::schedule
