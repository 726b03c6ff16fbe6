// The behaviour every BlobStore must show, run against each implementation.
// An implementation joins with one line in its own test file:
//   INSTANTIATE_TEST_SUITE_P(Fs, BlobConformance, ::testing::ValuesIn(fs_harnesses()), harness_name);
#pragma once

#include <gtest/gtest.h>

#include <asio.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "blob/blob_store.hpp"
#include "support/block_on.hpp"
#include "support/failed_with.hpp"
#include "support/pg_support.hpp"
#include "support/random_names.hpp"

namespace kelto::test {

struct BlobHarness {
    std::string name;
    // A store on the given namespace with the given signing secret (base URL
    // "/api/files"). The suite picks random namespaces, so stores sharing a
    // database do not see each other's objects.
    std::function<std::shared_ptr<BlobStore>(std::string ns, std::optional<std::string> secret)> make;
    // Where operations run. Empty: a private io_context per call.
    std::function<asio::any_io_executor()> executor;
    // Whether the stores it makes share one storage (a database table), so
    // that a store without a namespace sees the objects of the others.
    bool shared_storage = false;
    // On the test server: skipped when none is set.
    bool on_test_server = false;
};

inline void PrintTo(const BlobHarness& h, std::ostream* os) { *os << h.name; }
inline std::string harness_name(const ::testing::TestParamInfo<BlobHarness>& info) { return info.param.name; }

class BlobConformance : public ConformanceSuite<BlobHarness> {
public:  // public so table entries (lambdas) can call the helpers
    static constexpr const char* kSecret = "conformance-secret";

    std::shared_ptr<BlobStore> make(std::string ns, std::optional<std::string> secret = kSecret) const {
        return GetParam().make(std::move(ns), std::move(secret));
    }
    std::shared_ptr<BlobStore> make_default() const { return make("blc" + random_namespace(9)); }

    template <class T>
    T run(asio::awaitable<T> op) const {
        return run_with(GetParam().executor, std::move(op));
    }

    // Shorthands; each fails the test on an error.
    void put(BlobStore& s, std::string key, Bytes data, PutOptions options = {}) const {
        auto r = run(s.put(std::move(key), std::move(data), std::move(options)));
        EXPECT_TRUE(r.has_value()) << r.error().display();
    }
    std::optional<Bytes> get(BlobStore& s, std::string key) const {
        auto r = run(s.get(std::move(key)));
        EXPECT_TRUE(r.has_value()) << r.error().display();
        if (!r || !*r) return std::nullopt;
        return **r;
    }
    std::optional<BlobInfo> head(BlobStore& s, std::string key) const {
        auto r = run(s.head(std::move(key)));
        EXPECT_TRUE(r.has_value()) << r.error().display();
        return r ? *r : std::nullopt;
    }
    BlobListPage list(BlobStore& s, std::string prefix, std::optional<std::string> cursor,
                      std::uint32_t limit) const {
        auto r = run(s.list(std::move(prefix), std::move(cursor), limit));
        EXPECT_TRUE(r.has_value()) << r.error().display();
        return r ? *r : BlobListPage{};
    }
};

}  // namespace kelto::test
