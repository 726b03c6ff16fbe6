// Random inputs against the cron parser and searches: nothing may crash, every
// failure must be one of the parser's messages, and every search result must agree
// with a plain minute-by-minute scan.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "schedule/cron.hpp"

namespace kelto {
namespace {

// Extremes of the seconds field, used by instant() to probe the searches at the very ends of the
// representable time range.
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();

// Accepts a message when it begins with one of the parser's fixed texts. Only prefixes are
// compared because most messages end with the offending token or value, e.g. "cron value 61 out of
// range 0..=59" passes on "cron value ".
bool known_message(const std::string& m) {
    static constexpr std::string_view kPrefixes[] = {
        "cron expression needs exactly 5 fields, got ", "empty cron field", "invalid cron step: ",
        "cron step must be > 0", "cron range start > end: ", "invalid cron number: ", "cron value ",
    };
    for (auto p : kPrefixes) {
        // compare(0, size, p) clamps the length to the string, so a message shorter than a prefix
        // compares unequal instead of reading past its end.
        if (m.compare(0, p.size(), p) == 0) return true;
    }
    return false;
}

// Rounds seconds down to whole minutes, also before the epoch, where plain division would truncate
// toward zero; nanos are ignored. Examples: -1 gives -(0/60) - 1 = -1, -60 gives -(59/60) - 1 =
// -1, and -61 gives -(60/60) - 1 = -2. Adding 1 before negating keeps kI64Min from overflowing.
std::int64_t floor_minute(CronTime t) {
    return t.secs >= 0 ? t.secs / 60 : -((-(t.secs + 1)) / 60) - 1;
}

// The searches as the rule states them: every minute in turn, through the whole window.
std::optional<CronTime> scan_next(const CronExpr& e, CronTime t) {
    // The next search is strictly after t, so it starts one minute past the minute holding t. For
    // t = 119 s, floor is minute 1, so the first candidate is minute 2, i.e. 120 s.
    std::int64_t m = floor_minute(t) + 1;
    // Tries exactly kCronSearchMinutes candidates and then gives up with nullopt. Callers pass
    // instants between 1900 and 2200, where m * 60 stays well inside int64.
    for (std::int64_t i = 0; i < kCronSearchMinutes; ++i, ++m) {
        if (cron_matches(e, CronTime{m * 60, 0})) return CronTime{m * 60, 0};
    }
    return std::nullopt;
}

std::optional<CronTime> scan_prev(const CronExpr& e, CronTime t) {
    // The previous search includes the minute holding t itself, so it starts at floor_minute(t)
    // and walks backward.
    std::int64_t m = floor_minute(t);
    for (std::int64_t i = 0; i < kCronSearchMinutes; ++i, --m) {
        if (cron_matches(e, CronTime{m * 60, 0})) return CronTime{m * 60, 0};
    }
    return std::nullopt;
}

// Deterministic source of fuzz inputs: one seeded 64-bit Mersenne Twister feeds every choice, so a
// fixed seed reproduces the same strings and instants and a failing text can be replayed.
class Gen {
public:
    explicit Gen(std::uint64_t seed) : rng_(seed) {}

    // Uniform integer in [0, n). n must be at least 1, because for 0 the bound n - 1 wraps to the
    // largest uint64.
    std::uint64_t below(std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng_); }
    bool chance(unsigned percent) { return below(100) < percent; }

    // Short strings from a cron-like alphabet, with blanks of every width and broken UTF-8.
    std::string noise() {
        // Besides cron syntax, the pieces include multi-byte blanks, a newline, and numbers at or
        // beyond the 64-bit limit. This lets noise reach the parser's overflow and blank-handling
        // paths.
        static constexpr std::string_view kPieces[] = {
            "0", "1", "2", "5", "7", "9", "3", "6", "*", "/", ",", "-", "+", " ", " ", "\t", "@",
            "MON", "sun", "Fri", "JAN", "dec", "x", "@daily", "@hourly", "\u00a0", "\u3000", "\u2028",
            "\xc2", "\xe2\x80", "\xff", "60", "31", "99999999999999999999", "18446744073709551615", "\n",
        };
        std::string s;
        // From 0 to 24 pieces. Zero pieces give the empty string, which must fail on the field
        // count.
        const auto n = below(25);
        for (std::uint64_t i = 0; i < n; ++i) s += kPieces[below(std::size(kPieces))];
        return s;
    }

    // Mostly valid five-field expressions, so the searches get exercised.
    std::string expression() {
        std::string s;
        // Fields come in the order the parser expects: minute, hour, day of month, month, day of
        // week. Weekdays run to 7 because Sunday is accepted as both 0 and 7.
        s += field(0, 59, {});
        s += ' ';
        s += field(0, 23, {});
        s += ' ';
        s += field(1, 31, {});
        s += ' ';
        s += field(1, 12, kCronMonthNames);
        s += ' ';
        s += field(0, 7, kCronWeekdayNames);
        return s;
    }

    // Applies one to three random deletions, insertions or overwrites, turning a well-formed
    // expression into a near miss. The loop stops once the string is empty, since below(0) is
    // outside its contract.
    std::string mutate(std::string s) {
        // sizeof kChars - 1 leaves out the terminating NUL, so an edit never inserts a zero byte.
        static constexpr char kChars[] = "0123456789*/,-+ @xA";
        const auto edits = 1 + below(3);
        for (std::uint64_t i = 0; i < edits && !s.empty(); ++i) {
            const auto at = below(s.size());
            switch (below(3)) {
                case 0: s.erase(at, 1); break;
                case 1: s.insert(at, 1, kChars[below(sizeof kChars - 1)]); break;
                default: s[at] = kChars[below(sizeof kChars - 1)]; break;
            }
        }
        return s;
    }

    // Half the draws fall between 1900 and 2200, where schedules are realistic. The rest go near
    // the int64 maximum, near the minimum, or to any 64-bit pattern with random nanoseconds.
    CronTime instant() {
        switch (below(6)) {
            // 200,000,000 seconds is about six years, so searches starting here can run into the
            // top of the range.
            case 0: return CronTime{kI64Max - static_cast<std::int64_t>(below(200'000'000)), 0};
            case 1: return CronTime{kI64Min + static_cast<std::int64_t>(below(200'000'000)), 0};
            case 2: return CronTime{static_cast<std::int64_t>(rng_()), static_cast<std::uint32_t>(below(1'000'000'000))};
            default:  // 1900 .. 2200
                return CronTime{-2'208'988'800 + static_cast<std::int64_t>(below(9'467'280'000)),
                                static_cast<std::uint32_t>(below(1'000'000'000))};
        }
    }

private:
    // Draws v in [lo, hi]. When the table has a name for v, it spells v by that name 30% of the
    // time, so names and numbers get mixed.
    std::string value(std::uint64_t lo, std::uint64_t hi, std::span<const CronName> names) {
        const std::uint64_t v = lo + below(hi - lo + 1);
        for (const auto& n : names) {
            if (n.value == v && chance(30)) return std::string(n.name);
        }
        return std::to_string(v);
    }

    // 40% of fields are a bare star. The rest hold one item or a few comma-separated items, each a
    // star, a single value or an ordered range, optionally with a step.
    std::string field(std::uint64_t lo, std::uint64_t hi, std::span<const CronName> names) {
        if (chance(40)) return "*";
        std::string f;
        // 70% of fields get exactly one item; the others get 1 to 3.
        const auto items = 1 + below(chance(70) ? 1 : 3);
        for (std::uint64_t i = 0; i < items; ++i) {
            if (i) f += ',';
            switch (below(3)) {
                case 0: f += '*'; break;
                case 1: f += value(lo, hi, names); break;
                default: {
                    // The bounds are put in order so the generator never produces the start > end
                    // error. value(a, a, names) only chooses between a's number and its name.
                    std::uint64_t a = lo + below(hi - lo + 1), b = lo + below(hi - lo + 1);
                    if (a > b) std::swap(a, b);
                    f += value(a, a, names) + "-" + value(b, b, names);
                }
            }
            // Steps are mostly 1..15 and otherwise up to 100, which can exceed a field's width and
            // leave only the start value.
            if (chance(25)) f += "/" + std::to_string(1 + below(chance(80) ? 15 : 100));
        }
        return f;
    }

    std::mt19937_64 rng_;
};

// Checks the rules that hold for any expression and instant. next is strictly later, on a whole
// minute with zero nanos, matches, and is its own previous firing. prev is not later, lies within
// the window of t's minute, sits on a whole minute and matches.
void check_search_results(const CronExpr& e, CronTime t, const std::string& text) {
    const auto next = cron_next_after(e, t);
    if (next) {
        ASSERT_GT(next->secs, t.secs) << text;
        ASSERT_EQ(next->secs % 60, 0) << text;
        ASSERT_EQ(next->nanos, 0u) << text;
        ASSERT_TRUE(cron_matches(e, *next)) << text;
        // The previous search includes the instant itself, so searching back from a firing must
        // return that same firing; this ties the two searches together.
        ASSERT_EQ(cron_prev_at_or_before(e, *next), next) << text;
    }
    const auto prev = cron_prev_at_or_before(e, t);
    if (prev) {
        ASSERT_LE(prev->secs, t.secs) << text;
        // Because prev sits on a whole minute, secs / 60 is its minute. The gap from t's minute
        // must stay below the window length.
        ASSERT_LT(floor_minute(t) - prev->secs / 60, kCronSearchMinutes) << text;
        ASSERT_EQ(prev->secs % 60, 0) << text;
        ASSERT_EQ(prev->nanos, 0u) << text;
        ASSERT_TRUE(cron_matches(e, *prev)) << text;
    }
}

// Cycles through pure noise, mutated expressions and generated expressions in equal thirds. A
// failure must be an Invalid error with a known message. A success must keep every field's bits
// inside its range and pass the search checks at a random instant.
TEST(CronFuzzTest, RandomTextNeverCrashesAndFailsWithKnownMessages) {
    // A fixed seed keeps the run reproducible.
    Gen gen(0x6b656c746f63726fULL);
    int parsed = 0;
    for (int i = 0; i < 300'000; ++i) {
        std::string text;
        switch (i % 3) {
            case 0: text = gen.noise(); break;
            case 1: text = gen.mutate(gen.expression()); break;
            default: text = gen.expression(); break;
        }
        auto r = parse_cron(text);
        if (!r) {
            ASSERT_EQ(r.error().kind(), Error::Kind::Invalid) << text;
            ASSERT_TRUE(known_message(r.error().message())) << text << " -> " << r.error().message();
            continue;
        }
        ++parsed;
        // Parsing never sets a value outside its field.
        ASSERT_EQ(r->minutes.bits() >> 60, 0u) << text;
        // Hours use bits 0..23 and weekdays 0..7. Any bit left after shifting past the maximum
        // means a value leaked out of its field.
        ASSERT_EQ(r->hours.bits() >> 24, 0u) << text;
        // Days of month use bits 1..31, and ((1 << 31) - 1) << 1 sets exactly those. Any other
        // bit, including bit 0, fails; months work the same way with bits 1..12.
        ASSERT_EQ(r->days_of_month.bits() & ~(((std::uint64_t{1} << 31) - 1) << 1), 0u) << text;
        ASSERT_EQ(r->months.bits() & ~(((std::uint64_t{1} << 12) - 1) << 1), 0u) << text;
        ASSERT_EQ(r->days_of_week.bits() >> 8, 0u) << text;
        check_search_results(*r, gen.instant(), text);
    }
    // The generator must reach the searches often enough to mean something.
    EXPECT_GT(parsed, 100'000);
}

// Parses noise as a single field with random bounds 0 <= min <= max <= 63 and the weekday names. A
// success must set at least one bit, and only bits in min..max.
TEST(CronFuzzTest, RandomFieldsWithinArbitraryBounds) {
    Gen gen(42);
    for (int i = 0; i < 100'000; ++i) {
        const std::uint64_t max = gen.below(64);
        const std::uint64_t min = gen.below(max + 1);
        const std::string text = gen.noise();
        auto f = parse_cron_field(text, min, max, kCronWeekdayNames);
        if (!f) {
            ASSERT_TRUE(known_message(f.error().message())) << text << " -> " << f.error().message();
            continue;
        }
        // Builds the mask of bits min..max. Take the low max + 1 bits (all 64 when max is 63,
        // where shifting by 64 is not defined), clear those below min by shifting right then left,
        // then invert. For min 2 and max 4: 0b11111 becomes 0b11100, and outside is ~0b11100.
        const std::uint64_t outside = ~(((max == 63 ? ~std::uint64_t{0} : (std::uint64_t{1} << (max + 1)) - 1) >> min) << min);
        ASSERT_EQ(f->values.bits() & outside, 0u) << text << " in " << min << ".." << max;
        ASSERT_NE(f->values.bits(), 0u) << text;
    }
}

// The day-skipping searches against the literal minute-by-minute rule.
TEST(CronFuzzTest, SearchesAgreeWithAMinuteByMinuteScan) {
    // Only 150 random cases, because every miss costs a full-window scan of cron_matches calls.
    Gen gen(7);
    for (int i = 0; i < 150; ++i) {
        std::string text = gen.expression();
        auto e = parse_cron(text);
        // expression() always orders its ranges, keeps values in bounds and uses positive steps,
        // so each generated text must parse.
        ASSERT_TRUE(e.has_value()) << text << ": " << e.error().message();
        const CronTime t{-2'208'988'800 + static_cast<std::int64_t>(gen.below(9'467'280'000)),
                         static_cast<std::uint32_t>(gen.below(1'000'000'000))};
        ASSERT_EQ(cron_next_after(*e, t), scan_next(*e, t)) << text << " after " << t.secs;
        ASSERT_EQ(cron_prev_at_or_before(*e, t), scan_prev(*e, t)) << text << " at " << t.secs;
    }
    // Rare and impossible dates run the scans to the end of their window.
    for (const char* text : {"0 0 29 2 *", "0 0 31 2 *", "59 23 29 2 MON", "*/7 1 31 4,6 *"}) {
        auto e = parse_cron(text);
        ASSERT_TRUE(e.has_value());
        // Three fixed starting instants; one carries a single nanosecond so the sub-second part is
        // exercised too.
        for (CronTime t : {CronTime{4'107'542'400, 0}, CronTime{951'782'400, 1}, CronTime{-2'203'891'200, 0}}) {
            EXPECT_EQ(cron_next_after(*e, t), scan_next(*e, t)) << text << " after " << t.secs;
            EXPECT_EQ(cron_prev_at_or_before(*e, t), scan_prev(*e, t)) << text << " at " << t.secs;
        }
    }
}

}  // namespace
}  // namespace kelto
