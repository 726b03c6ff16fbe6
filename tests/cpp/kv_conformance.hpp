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
#include <string>
#include <thread>

#include "kv/kv_store.hpp"
#include "support/block_on.hpp"
#include "support/failed_with.hpp"
#include "support/pg_support.hpp"
#include "support/random_names.hpp"
#include "support/window.hpp"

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
    // On the test server: skipped when none is set.
    bool on_test_server = false;
};

inline void PrintTo(const KvHarness& h, std::ostream* os) { *os << h.name; }

class KvConformance : public ConformanceSuite<KvHarness> {
public:  // public so table entries (lambdas) can call the helpers
    std::shared_ptr<KvStore> make(std::string ns) const { return GetParam().make(std::move(ns)); }
    std::shared_ptr<KvStore> make_default() const { return make("kvc" + random_namespace(9)); }

    template <class T>
    Result<T> run(asio::awaitable<Result<T>> op) const {
        return run_with(GetParam().executor, std::move(op));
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

}  // namespace kelto::test
