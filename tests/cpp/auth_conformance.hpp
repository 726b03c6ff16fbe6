// The behaviour every AuthStore must show, run against each implementation.
// An implementation joins with one line in its own test file:
//   INSTANTIATE_TEST_SUITE_P(Memory, AuthConformance, ::testing::Values(memory_harness()),
//                            [](const auto& info) { return info.param.name; });
#pragma once

#include <gtest/gtest.h>

#include <asio.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "auth/auth_store.hpp"
#include "support/block_on.hpp"
#include "support/failed_with.hpp"
#include "support/pg_support.hpp"
#include "support/random_names.hpp"

namespace kelto::test {

struct AuthHarness {
    std::string name;
    // A store on the given namespace; stores made with the same namespace
    // share their records when the implementation is shared (PostgreSQL).
    std::function<std::shared_ptr<AuthStore>(std::string ns)> make;
    // Moves the clock every store of this harness reads forward by `d`, or,
    // for a clock that cannot be moved, every stored time back by `d`.
    std::function<void(Duration)> advance;
    // True when `advance` moves stored times back rather than the clock on.
    bool moves_records_back = false;
    // How far a time the store reports may run ahead of the moved clock:
    // zero for a clock moved by hand only, a little for a server's real one.
    std::chrono::milliseconds slack{0};
    // On the test server: skipped when none is set.
    bool on_test_server = false;
};

inline void PrintTo(const AuthHarness& h, std::ostream* os) { *os << h.name; }

class AuthConformance : public ConformanceSuite<AuthHarness> {
public:  // public so table entries (lambdas) can call the helpers
    std::shared_ptr<AuthStore> make(std::string ns) const { return GetParam().make(std::move(ns)); }
    std::shared_ptr<AuthStore> make_default() const { return make("authc" + random_namespace(9)); }
    void advance(Duration d) const {
        GetParam().advance(d);
        advanced_ += d.to_chrono();
    }
    // A time the store reports now, as it would read had the records not
    // been moved back: comparable with times it reported before advance().
    AuthTime as_at_start(AuthTime t) const {
        return GetParam().moves_records_back ? t + std::chrono::duration_cast<AuthTime::duration>(advanced_) : t;
    }
    std::chrono::milliseconds slack() const { return GetParam().slack; }

    // Every operation runs on the shared runtime, as the client runs them.
    template <class T>
    T run(asio::awaitable<T> op) const {
        return run_shared(std::move(op));
    }

    // Shorthands that fail the test on an error.
    std::string session(AuthStore& s, std::string user, Duration idle, Duration absolute) const {
        auto r = run(s.create_session(std::move(user), idle, absolute));
        EXPECT_TRUE(r.has_value()) << r.error().display();
        return r ? *r : std::string();
    }
    std::optional<SessionInfo> validate(AuthStore& s, std::string token) const {
        auto r = run(s.validate_session(std::move(token)));
        EXPECT_TRUE(r.has_value()) << r.error().display();
        return r ? *r : std::nullopt;
    }
    std::uint64_t revoke_all(AuthStore& s, std::string user) const {
        auto r = run(s.revoke_all_sessions(std::move(user)));
        EXPECT_TRUE(r.has_value()) << r.error().display();
        return r ? *r : 0;
    }
    std::string token(AuthStore& s, std::string user, std::string purpose, Duration ttl) const {
        auto r = run(s.create_token(std::move(user), std::move(purpose), ttl));
        EXPECT_TRUE(r.has_value()) << r.error().display();
        return r ? *r : std::string();
    }
    std::optional<std::string> consume(AuthStore& s, std::string token, std::string purpose) const {
        auto r = run(s.consume_token(std::move(token), std::move(purpose)));
        EXPECT_TRUE(r.has_value()) << r.error().display();
        return r ? *r : std::nullopt;
    }
    ApiKey api_key(AuthStore& s, std::string owner, std::string label) const {
        auto r = run(s.create_api_key(std::move(owner), std::move(label)));
        EXPECT_TRUE(r.has_value()) << r.error().display();
        return r ? *r : ApiKey{};
    }
    std::optional<ApiKeyInfo> verify_key(AuthStore& s, std::string key) const {
        auto r = run(s.verify_api_key(std::move(key)));
        EXPECT_TRUE(r.has_value()) << r.error().display();
        return r ? *r : std::nullopt;
    }
    void maintain(AuthStore& s) const {
        auto r = run(s.maintain());
        EXPECT_TRUE(r.has_value()) << r.error().display();
    }

    // `actual` is `expected`, or at most the harness's slack later.
    ::testing::AssertionResult about(AuthTime actual, AuthTime expected) const {
        auto diff = actual - expected;
        if (diff >= AuthTime::duration::zero() && diff <= slack()) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << "off by " << std::chrono::duration_cast<std::chrono::microseconds>(diff).count() << " us";
    }

private:
    mutable std::chrono::nanoseconds advanced_{0};
};

}  // namespace kelto::test
