/*
 * A stub RateLimiter that records the arguments reaching check and returns a fixed Result. The
 * test calls check_default through block_on and verifies that it forwards the bucket, key and
 * limit with FailOpen::InstanceDefault. The stub's answer, a Decision or an error, must come back
 * unchanged.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "ratelimit/rate_limiter.hpp"
#include "support/block_on.hpp"

namespace kelto {
namespace {

// Records what reached `check`, and answers with a fixed outcome.
class RecordingLimiter final : public RateLimiter {
public:
    explicit RecordingLimiter(Result<Decision> answer) : answer_(std::move(answer)) {}

    std::string_view provider() const noexcept override { return "memory"; }
    bool durable() const noexcept override { return false; }
    std::string_view caveats() const noexcept override { return "none"; }

    // Stores every argument before answering, so the test can see exactly what the base class's
    // check_default passed in.
    asio::awaitable<Result<Decision>> check(std::string bucket, std::string key, Limit limit,
                                            FailOpen fail_open) override {
        seen_bucket = bucket;
        seen_key = key;
        seen_limit = limit;
        seen_flag = fail_open;
        // Returns a copy of the stored answer, so every call gets the same outcome.
        co_return answer_;
    }

    std::string seen_bucket, seen_key;
    Limit seen_limit;
    std::optional<FailOpen> seen_flag;

private:
    Result<Decision> answer_;
};

// co_spawn's completion needs a default-constructible value, which Result is not.
asio::awaitable<std::optional<Result<Decision>>> check_default_of(RateLimiter& limiter, Limit limit) {
    co_return co_await limiter.check_default("api", "user-1", limit);
}

TEST(RateLimiterTest, CheckDefaultForwardsWithTheInstanceDefault) {
    const Decision d{false, 4, 0, Duration::seconds(9), Duration::seconds(2)};
    const Limit limit{4, Duration::seconds(30), RateLimitAlgo::SlidingWindow};
    RecordingLimiter limiter(d);
    // block_on's optional is dereferenced here; the Result inside is what check_default returned.
    auto got = *test::block_on(check_default_of(limiter, limit));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, d);
    // check_default must pass InstanceDefault, not Allow or Deny.
    EXPECT_EQ(limiter.seen_flag, FailOpen::InstanceDefault);
    EXPECT_EQ(limiter.seen_bucket, "api");
    EXPECT_EQ(limiter.seen_key, "user-1");
    EXPECT_EQ(limiter.seen_limit, limit);
    // RecordingLimiter does not override primitive, so this is the value the base class gives.
    EXPECT_EQ(limiter.primitive(), Primitive::Ratelimit);

    // An error answer must reach the caller as the same error, not be turned into a decision.
    RecordingLimiter failing(Error::unavailable("database temporarily unavailable"));
    auto err = *test::block_on(check_default_of(failing, limit));
    ASSERT_FALSE(err.has_value());
    EXPECT_EQ(err.error(), Error::unavailable("database temporarily unavailable"));
}

}  // namespace
}  // namespace kelto
