#include <gtest/gtest.h>

#include <cstdlib>

#include "common/decimal.hpp"
#include "common/duration.hpp"
#include "common/env.hpp"
#include "common/keys.hpp"

namespace kelto {
namespace {

TEST(KeysTest, NamespacedKeyAndStrip) {
    EXPECT_EQ(namespaced_key("app", "a:b"), "app:a:b");
    EXPECT_EQ(namespaced_key("", "a:b"), "a:b");
    EXPECT_EQ(namespaced_key("app", ""), "app:");
    EXPECT_EQ(strip_namespace("app", "app:a:b"), "a:b");
    EXPECT_EQ(strip_namespace("app", "other:x"), "other:x");
    EXPECT_EQ(strip_namespace("app", "appx"), "appx");
    EXPECT_EQ(strip_namespace("", "app:x"), "app:x");
}

TEST(KeysTest, Digests) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(short_hash("abc"), "ba7816bf8f01cfea");
    EXPECT_EQ(listen_channel_name("abc"), "kelto_ba7816bf8f01cfea414140de5dae2223");
    EXPECT_EQ(listen_channel_name("abc").size(), 38u);
    EXPECT_EQ(sha256_hex(std::string("a\0b", 3)).size(), 64u);
    EXPECT_NE(sha256_hex(std::string("a\0b", 3)), sha256_hex("a"));
}

TEST(EnvTest, OddNamesAndValuesCountAsUnset) {
    ::setenv("KELTO_TEST_ENV_A", "value", 1);
    ::setenv("KELTO_TEST_ENV_BAD", "\xff\xfe", 1);
    EXPECT_EQ(env_lookup("KELTO_TEST_ENV_A"), "value");
    EXPECT_EQ(env_lookup("KELTO_TEST_ENV_BAD"), std::nullopt);
    EXPECT_EQ(env_lookup("KELTO_TEST_ENV_A=value"), std::nullopt);
    EXPECT_EQ(env_lookup(std::string("KELTO_TEST_ENV_A\0x", 18)), std::nullopt);
    EXPECT_EQ(env_lookup(""), std::nullopt);
    EXPECT_EQ(env_lookup("KELTO_TEST_ENV_NEVER_SET"), std::nullopt);
}

TEST(EnvTest, Utf8Validation) {
    EXPECT_TRUE(is_valid_utf8("plain ascii"));
    EXPECT_TRUE(is_valid_utf8("h\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"));
    EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));          // overlong
    EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));      // surrogate
    EXPECT_FALSE(is_valid_utf8("\xf4\x90\x80\x80"));  // beyond U+10FFFF
    EXPECT_FALSE(is_valid_utf8("\xe2\x82"));          // truncated
}

TEST(DurationTest, SaturatesInsteadOfOverflowing) {
    const auto huge = Duration::seconds(UINT64_MAX);
    EXPECT_EQ(huge.to_chrono(), std::chrono::nanoseconds::max());
    EXPECT_EQ(huge.as_millis_saturating(), UINT64_MAX);
    EXPECT_EQ(huge.saturating_add(Duration::seconds(1)), Duration::max());
    EXPECT_EQ(Duration::seconds(1).saturating_sub(Duration::seconds(2)), Duration::zero());
    EXPECT_EQ(Duration::from_parts(1, 2'500'000'000u), Duration::from_parts(3, 500'000'000u));
    EXPECT_EQ(Duration::millis(1500).to_chrono(), std::chrono::milliseconds(1500));
    auto now = std::chrono::steady_clock::now();
    EXPECT_EQ(saturating_add(now, huge), std::chrono::steady_clock::time_point::max());
    EXPECT_EQ(Duration::from_chrono(std::chrono::seconds(-3)), Duration::zero());
}

}  // namespace
}  // namespace kelto

namespace kelto {
namespace {

TEST(DecimalTest, BoundedAndCanonicalDigits) {
    EXPECT_EQ(parse_decimal_digits("0042", 100), 42u);
    EXPECT_EQ(parse_decimal_digits("18446744073709551615", UINT64_MAX), UINT64_MAX);
    EXPECT_EQ(parse_decimal_digits("18446744073709551616", UINT64_MAX), std::nullopt);
    EXPECT_EQ(parse_decimal_digits("101", 100), std::nullopt);
    for (const char* bad : {"", "+1", "-1", " 1", "1 ", "1a"}) EXPECT_EQ(parse_decimal_digits(bad, 100), std::nullopt) << bad;
    EXPECT_EQ(parse_canonical_decimal("0", 9), 0u);
    EXPECT_EQ(parse_canonical_decimal("07", 9), std::nullopt);
    EXPECT_EQ(parse_canonical_decimal("7", 9), 7u);
}

}  // namespace
}  // namespace kelto
