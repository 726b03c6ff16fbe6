// The behaviour every KvStore must show, run against each implementation.
// An implementation joins with one line in its own test file:
//   INSTANTIATE_TEST_SUITE_P(Postgres, KvConformance, ::testing::Values(postgres_harness()),
//                            [](const auto& info) { return info.param.name; });
// Stores whose clock is real leave `advance` empty: the suite then sleeps.
#pragma once

#include <gtest/gtest.h>

#include <asio.hpp>

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "kv/kv_store.hpp"
#include "support/window.hpp"
#include "support/block_on.hpp"

namespace kelto::test {

struct KvHarness {
    std::string name;
    // A store on the given namespace. The suite picks random namespaces, so stores
    // sharing a database do not see each other's keys (except with the empty one).
    std::function<std::shared_ptr<KvStore>(std::string ns)> make;
    // Moves the stores' clock forward. Empty: sleep for real.
    std::function<void(Duration)> advance;
    // Where operations run. Empty: a private io_context per call.
    std::function<asio::any_io_executor()> executor;
};

inline void PrintTo(const KvHarness& h, std::ostream* os) { *os << h.name; }

template <class T>
Result<T> run_op(const KvHarness& h, asio::awaitable<Result<T>> op) {
    if (!h.executor) return block_on(std::move(op));
    return run_on(h.executor(), std::move(op));
}

inline std::string random_namespace(std::size_t len) {
    static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937_64 rng{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, sizeof(kAlphabet) - 2);
    std::string out;
    for (std::size_t i = 0; i < len; ++i) out.push_back(kAlphabet[pick(rng)]);
    return out;
}

class KvConformance : public ::testing::TestWithParam<KvHarness> {
public:  // public so table entries (lambdas) can call the helpers
    std::shared_ptr<KvStore> make(std::string ns) const { return GetParam().make(std::move(ns)); }
    std::shared_ptr<KvStore> make_default() const { return make("kvc" + random_namespace(9)); }

    template <class T>
    Result<T> run(asio::awaitable<Result<T>> op) const {
        return run_op(GetParam(), std::move(op));
    }

    void advance(Duration d) const {
        if (GetParam().advance) GetParam().advance(d);
        else std::this_thread::sleep_for(d.to_chrono());
    }

    // Shorthands for the common calls; each fails the test on an error.
    std::optional<Bytes> get(KvStore& s, std::string key) const {
        auto r = run(s.get(std::move(key)));
        EXPECT_TRUE(r.has_value()) << r.error().display();
        return r ? *r : std::nullopt;
    }
    bool set(KvStore& s, std::string key, Bytes value, std::optional<Duration> ttl = std::nullopt,
             KvSetMode mode = KvSetMode::Upsert) const {
        auto r = run(s.set(std::move(key), std::move(value), ttl, mode));
        EXPECT_TRUE(r.has_value()) << r.error().display();
        return r && *r;
    }
    bool exists(KvStore& s, std::string key) const {
        auto r = run(s.exists(std::move(key)));
        EXPECT_TRUE(r.has_value()) << r.error().display();
        return r && *r;
    }
    ScanPage scan(KvStore& s, std::string prefix, std::optional<std::string> cursor, std::uint32_t limit) const {
        auto r = run(s.scan(std::move(prefix), std::move(cursor), limit));
        EXPECT_TRUE(r.has_value()) << r.error().display();
        return r ? *r : ScanPage{};
    }
};

// Asserts that `r` failed with exactly this kind and message.
template <class T>
::testing::AssertionResult failed_with(const Result<T>& r, Error::Kind kind, const std::string& message) {
    if (r.has_value()) return ::testing::AssertionFailure() << "succeeded; expected " << message;
    if (r.error().kind() != kind || r.error().message() != message)
        return ::testing::AssertionFailure() << "failed with " << r.error().display() << "; expected " << message;
    return ::testing::AssertionSuccess();
}

}  // namespace kelto::test
