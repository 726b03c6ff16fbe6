// Cron text into the parser; whatever parses goes through both searches from
// instants near the middle and the ends of the time range.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

#include "fuzz_check.hpp"
#include "schedule/cron.hpp"

namespace {

using kelto::CronTime;

constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();

void check_searches(const kelto::CronExpr& e, CronTime t) {
    if (auto next = kelto::cron_next_after(e, t)) {
        FUZZ_CHECK(next->secs > t.secs);
        FUZZ_CHECK(next->secs % 60 == 0 && next->nanos == 0);
        FUZZ_CHECK(kelto::cron_matches(e, *next));
        FUZZ_CHECK(kelto::cron_prev_at_or_before(e, *next) == next);
    }
    if (auto prev = kelto::cron_prev_at_or_before(e, t)) {
        FUZZ_CHECK(prev->secs <= t.secs);
        FUZZ_CHECK(prev->secs % 60 == 0 && prev->nanos == 0);
        FUZZ_CHECK(kelto::cron_matches(e, *prev));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = kelto::parse_cron(text);
    if (!parsed) {
        FUZZ_CHECK(parsed.error().kind() == kelto::Error::Kind::Invalid);
        return 0;
    }
    const kelto::CronExpr& e = *parsed;
    // No field ever holds a value outside its range.
    FUZZ_CHECK(e.minutes.bits() >> 60 == 0);
    FUZZ_CHECK(e.hours.bits() >> 24 == 0);
    FUZZ_CHECK((e.days_of_month.bits() & ~(((std::uint64_t{1} << 31) - 1) << 1)) == 0);
    FUZZ_CHECK((e.months.bits() & ~(((std::uint64_t{1} << 12) - 1) << 1)) == 0);
    FUZZ_CHECK(e.days_of_week.bits() >> 8 == 0);

    for (CronTime t : {CronTime{1'700'000'000, 500'000'000}, CronTime{-1, 999'999'999}, CronTime{951'868'799, 0},
                       CronTime{kI64Max - 30, 0}, CronTime{kI64Min + 30, 0}}) {
        check_searches(e, t);
    }
    return 0;
}
