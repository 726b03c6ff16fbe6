// The behaviour every RateLimiter must show, run against each implementation.
// An implementation joins with one line in its own test file:
//   INSTANTIATE_TEST_SUITE_P(Postgres, RateLimitConformance, ::testing::ValuesIn(postgres_harnesses()),
//                            [](const auto& info) { return info.param.name; });
#pragma once

#include <gtest/gtest.h>

#include <asio.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "ratelimit/rate_limiter.hpp"
#include "support/block_on.hpp"
#include "support/failed_with.hpp"
#include "support/pg_support.hpp"
#include "support/random_names.hpp"
#include "support/window.hpp"

namespace kelto::test {

struct RateLimitHarness {
    std::string name;
    // A limiter on the given namespace whose instance fail-open default is true.
    std::function<std::shared_ptr<RateLimiter>(std::string ns)> make;
    // Another client of the same buckets as `of`, as a second process would be:
    // for PostgreSQL a limiter on a pool of its own; in memory the same limiter
    // (its buckets are per process by design).
    std::function<std::shared_ptr<RateLimiter>(const std::shared_ptr<RateLimiter>& of, std::string ns)> peer;
    // Moves the limiters' clock forward. Empty: the clock is real and the suite sleeps.
    std::function<void(Duration)> advance;
    // Where checks run. Empty: a private io_context per call.
    std::function<asio::any_io_executor()> executor;
    // On the test server: skipped when none is set.
    bool on_test_server = false;
};

inline void PrintTo(const RateLimitHarness& h, std::ostream* os) { *os << h.name; }

class RateLimitConformance : public ConformanceSuite<RateLimitHarness> {
public:
    std::shared_ptr<RateLimiter> make(std::string ns) const { return GetParam().make(std::move(ns)); }
    std::shared_ptr<RateLimiter> make_default() const { return make("rlc" + random_namespace(9)); }
    std::shared_ptr<RateLimiter> peer(const std::shared_ptr<RateLimiter>& of, std::string ns) const {
        return GetParam().peer(of, std::move(ns));
    }
    bool real_clock() const { return !GetParam().advance; }

    Result<Decision> check(RateLimiter& limiter, std::string bucket, std::string key, Limit limit,
                           FailOpen flag = FailOpen::InstanceDefault) const {
        return run_with(GetParam().executor, limiter.check(std::move(bucket), std::move(key), limit, flag));
    }
    // A check that must succeed; fails the test otherwise.
    Decision decide(RateLimiter& limiter, std::string bucket, std::string key, Limit limit) const {
        auto r = check(limiter, std::move(bucket), std::move(key), limit);
        EXPECT_TRUE(r.has_value()) << r.error().display();
        return r ? *r : Decision{};
    }

    void advance(Duration d) const {
        if (GetParam().advance) GetParam().advance(d);
        else std::this_thread::sleep_for(d.to_chrono());
    }
};

}  // namespace kelto::test
