/*
 * Checks the KV rule helpers directly, with no database. It covers how a TTL becomes whole
 * seconds, key and value size limits with the namespace prefix counted, scan limit clamping, LIKE
 * prefix escaping and namespace stripping. Errors are compared as exact Error values, so any
 * change to message text fails here.
 */
#include <gtest/gtest.h>

#include "kv/kv_rules.hpp"

namespace kelto::kv {
namespace {

// Fractions round up: 1.5 s gives 2, 2.3 s gives 3 and 1 ns gives 1, while whole seconds stay as
// they are. 3'153'600'000 s is the largest TTL accepted.
TEST(KvRulesTest, TtlBecomesWholeSecondsRoundedUp) {
    struct Case {
        Duration ttl;
        std::uint64_t secs;
    };
    const std::vector<Case> cases = {
        {Duration::nanos(1), 1},
        {Duration::millis(400), 1},
        {Duration::seconds(1), 1},
        {Duration::from_parts(1, 500'000'000), 2},
        {Duration::from_parts(2, 300'000'000), 3},
        {Duration::seconds(3), 3},
        {Duration::seconds(3'153'600'000), 3'153'600'000},
        // Below double precision at this magnitude: the same number the server would get.
        {Duration::from_parts(3'153'600'000, 1), 3'153'600'000},
    };
    for (const auto& c : cases) {
        // Each failure is labelled with its case's seconds and nanoseconds, since the loop
        // otherwise gives no way to tell the cases apart.
        SCOPED_TRACE(std::to_string(c.ttl.secs()) + "s + " + std::to_string(c.ttl.subsec_nanos()) + "ns");
        auto r = ttl_seconds(c.ttl);
        // ASSERT ends the test on an error result, so *r is never read from a failed result.
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_EQ(*r, c.secs);
    }
}

TEST(KvRulesTest, TtlErrors) {
    // Zero is an invalid-argument error, while a TTL that is too large is a limit error.
    EXPECT_EQ(ttl_seconds(Duration::zero()).error(), Error::invalid("ttl must be positive"));
    // Half a second over the maximum rounds up to 3'153'600'001 and fails, yet one nanosecond over
    // passes in the table above; Duration::max() must fail rather than wrap.
    for (auto ttl : {Duration::from_parts(3'153'600'000, 500'000'000), Duration::seconds(3'153'600'001),
                     Duration::max()}) {
        auto r = ttl_seconds(ttl);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), Error::limit("ttl exceeds the backend maximum"));
    }
}

TEST(KvRulesTest, KeyAndValueLimits) {
    // A non-empty namespace adds itself plus one separator byte: "ns" with "abc" is 2 + 1 + 3 = 6,
    // and an empty key still costs 3.
    EXPECT_EQ(stored_key_length("", "abc"), 3u);
    EXPECT_EQ(stored_key_length("ns", "abc"), 6u);
    EXPECT_EQ(stored_key_length("ns", ""), 3u);

    // A falsy result means no error; 512 bytes is the largest stored key allowed.
    EXPECT_FALSE(check_key("", std::string(512, 'k')));
    EXPECT_EQ(check_key("", std::string(513, 'k')),
              Error::limit("key is 513 bytes including the namespace prefix; max is 512"));
    // 5 + 1 + 506 = 512 passes, and one more key byte gives 513, which fails.
    EXPECT_FALSE(check_key("abcde", std::string(506, 'k')));
    EXPECT_EQ(check_key("abcde", std::string(507, 'k')),
              Error::limit("key is 513 bytes including the namespace prefix; max is 512"));
    // Only the first oversized key is reported: 5 + 1 + 600 = 606, not the 706 of the 700-byte
    // key.
    EXPECT_EQ(check_keys("abcde", {"a", std::string(600, 'k'), std::string(700, 'k')}),
              Error::limit("key is 606 bytes including the namespace prefix; max is 512"));
    EXPECT_FALSE(check_keys("abcde", {}));

    // A value of exactly 1'048'576 bytes passes, and one byte more fails.
    EXPECT_FALSE(check_value(std::string(1'048'576, 'v')));
    EXPECT_EQ(check_value(std::string(1'048'577, 'v')), Error::limit("value is 1048577 bytes; max is 1048576"));
}

TEST(KvRulesTest, ScanHelpers) {
    // Limits are clamped into the range 1 to 10'000, so zero becomes 1.
    EXPECT_EQ(clamp_scan_limit(0), 1u);
    EXPECT_EQ(clamp_scan_limit(1), 1u);
    EXPECT_EQ(clamp_scan_limit(10'000), 10'000u);
    EXPECT_EQ(clamp_scan_limit(10'001), 10'000u);
    EXPECT_EQ(clamp_scan_limit(UINT32_MAX), 10'000u);

    EXPECT_EQ(like_prefix_pattern(""), "%");
    EXPECT_EQ(like_prefix_pattern("ns:a"), "ns:a%");
    // Each %, _ and backslash gets a backslash in front, then a single % is appended as the prefix
    // wildcard.
    EXPECT_EQ(like_prefix_pattern("a%b_c\\d"), "a\\%b\\_c\\\\d%");

    // The prefix is removed only when the key starts with the namespace followed by a colon; "nsa"
    // and an empty namespace leave the key unchanged.
    EXPECT_EQ(strip_key("ns", "ns:a"), "a");
    EXPECT_EQ(strip_key("ns", "ns:"), "");
    EXPECT_EQ(strip_key("ns", "other:a"), "other:a");
    EXPECT_EQ(strip_key("ns", "nsa"), "nsa");
    EXPECT_EQ(strip_key("", "ns:a"), "ns:a");
}

TEST(KvRulesTest, IncrErrors) {
    EXPECT_EQ(not_an_integer(), Error::invalid("value is not an integer"));
    EXPECT_EQ(counter_overflow(), Error::limit("counter overflow (exceeds i64)"));
}

}  // namespace
}  // namespace kelto::kv
