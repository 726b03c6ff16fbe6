// parse_seconds, parse_backend_choice and the white-space trim they share.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "config/config_values.hpp"

namespace kelto {
namespace {

constexpr const char* kKey = "postgres.acquire_timeout_secs";

TEST(ConfigValuesTest, ParseSecondsIsExactToTheNanosecond) {
    struct Row { double value; std::uint64_t secs; std::uint32_t nanos; };
    const Row rows[] = {
        {0.0, 0, 0},
        {-0.0, 0, 0},  // negative zero is zero, not an error
        {5.0, 5, 0},
        {2.5, 2, 500'000'000},
        {0.1, 0, 100'000'000},
        {1e-9, 0, 1},
        {5e-10, 0, 1},   // the double is a hair above half a nanosecond
        {4e-10, 0, 0},   // below half a nanosecond
        {std::numeric_limits<double>::denorm_min(), 0, 0},
        // Exact ties (k/1024 s is k * 976562.5 ns) go to the even nanosecond;
        // std::round(v * 1e9) would give 976563 for the first.
        {1.0 / 1024, 0, 976'562},
        {3.0 / 1024, 0, 2'929'688},
        // v * 1e9 in double arithmetic loses digits here (it gives ...784 ns).
        {123456789.123456789, 123'456'789, 123'456'791},
        {4503599627.370497, 4'503'599'627, 370'496'750},
        {0.9999999999999999, 1, 0},  // rounding carries into the seconds
        {18446744073709549568.0, 18'446'744'073'709'549'568ull, 0},  // largest double below 2^64
    };
    for (const auto& r : rows) {
        auto d = parse_seconds(kKey, r.value);
        ASSERT_TRUE(d) << r.value;
        EXPECT_EQ(d->secs(), r.secs) << plain_decimal(r.value);
        EXPECT_EQ(d->subsec_nanos(), r.nanos) << plain_decimal(r.value);
    }
}

TEST(ConfigValuesTest, ParseSecondsRejectsAndRendersTheValue) {
    const std::string prefix = std::string(kKey) + " must be a non-negative number of seconds, got ";
    struct Row { double value; std::string shown; };
    const Row rows[] = {
        {-1.0, "-1"},
        {-2.5, "-2.5"},
        {-0.1, "-0.1"},
        {-3e-5, "-0.00003"},  // never an exponent
        {-1e21, "-1000000000000000000000"},
        {std::nan(""), "NaN"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {18446744073709551616.0, "18446744073709552000"},  // exactly 2^64: shortest digits, zero-padded
        {1e300, "1" + std::string(300, '0')},
    };
    for (const auto& r : rows) {
        auto d = parse_seconds(kKey, r.value);
        ASSERT_FALSE(d) << r.shown;
        EXPECT_EQ(d.error().kind(), Error::Kind::Config);
        EXPECT_EQ(d.error().message(), prefix + r.shown);
    }
}

TEST(ConfigValuesTest, PlainDecimalUsesTheShortestRoundTripForm) {
    EXPECT_EQ(plain_decimal(0.1), "0.1");
    EXPECT_EQ(plain_decimal(1.0 / 3), "0.3333333333333333");
    EXPECT_EQ(plain_decimal(-0.0), "-0");
    EXPECT_EQ(plain_decimal(123456789.0), "123456789");
    EXPECT_EQ(plain_decimal(100.0), "100");
    EXPECT_EQ(plain_decimal(1.5e-7), "0.00000015");
    EXPECT_EQ(plain_decimal(12.25), "12.25");
    EXPECT_EQ(plain_decimal(-1e21), "-1000000000000000000000");
    EXPECT_EQ(plain_decimal(std::numeric_limits<double>::denorm_min()), "0." + std::string(323, '0') + "5");
}

TEST(ConfigValuesTest, ParseBackendChoice) {
    struct Row { const char* value; bool ok; bool memory; const char* shown; };
    const Row rows[] = {
        {"memory", true, true, ""},
        {"postgres", true, false, ""},
        {"  Memory\t", true, true, ""},
        {"POSTGRES", true, false, ""},
        {"\xC2\xA0memory\xE3\x80\x80", true, true, ""},  // no-break and ideographic spaces are white space too
        {"mem", false, false, "mem"},
        {" Disk ", false, false, "disk"},
        {"", false, false, ""},
        {"   ", false, false, ""},
        {"pg", false, false, "pg"},
        {"MÉMORY", false, false, "mÉmory"},  // only ASCII letters are folded
    };
    for (const auto& r : rows) {
        auto got = parse_backend_choice("backends.kv", r.value);
        if (r.ok) {
            ASSERT_TRUE(got) << r.value;
            EXPECT_EQ(*got, r.memory) << r.value;
        } else {
            ASSERT_FALSE(got) << r.value;
            EXPECT_EQ(got.error().message(), std::string("backends.kv must be 'postgres' or 'memory', got ") + r.shown);
        }
    }
}

TEST(ConfigValuesTest, TrimLeavesInnerAndNonSpaceBytesAlone) {
    EXPECT_EQ(trim_white_space(" a b "), "a b");
    EXPECT_EQ(trim_white_space("\n\r\v\f\t x"), "x");
    EXPECT_EQ(trim_white_space("x\xE2\x80\xA8"), "x");  // line separator
    EXPECT_EQ(trim_white_space("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x");  // zero-width space is not White_Space
    EXPECT_EQ(trim_white_space("\xC3\xA9"), "\xC3\xA9");
    EXPECT_EQ(trim_white_space(""), "");
}

}  // namespace
}  // namespace kelto
