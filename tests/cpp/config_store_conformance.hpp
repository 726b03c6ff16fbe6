// The behaviour every ConfigStore must show, run against each implementation.
// An implementation joins with one line in its own test file:
//   INSTANTIATE_TEST_SUITE_P(Memory, ConfigStoreConformance, ::testing::Values(memory_harness()),
//                            [](const auto& info) { return info.param.name; });
#pragma once

#include <gtest/gtest.h>

#include <asio.hpp>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/env_source.hpp"
#include "config_store/config_store.hpp"
#include "support/block_on.hpp"
#include "support/failed_with.hpp"
#include "support/pg_support.hpp"
#include "support/random_names.hpp"

namespace kelto::test {

struct ConfigStoreHarness {
    std::string name;
    // A store on the given namespace whose overrides come from `env`.
    std::function<std::shared_ptr<ConfigStore>(std::string ns, EnvLookup env)> make;
    // Where operations run. Empty: a private io_context per call.
    std::function<asio::any_io_executor()> executor;
    // On the test server: skipped when none is set.
    bool on_test_server = false;
};

inline void PrintTo(const ConfigStoreHarness& h, std::ostream* os) { *os << h.name; }

// An environment the test sets by hand; it remembers every name asked for.
class TestEnvironment {
public:
    void set(std::string name, std::string value) {
        std::lock_guard lock(mutex_);
        vars_[std::move(name)] = std::move(value);
    }
    void unset(const std::string& name) {
        std::lock_guard lock(mutex_);
        vars_.erase(name);
    }
    std::vector<std::string> asked() const {
        std::lock_guard lock(mutex_);
        return asked_;
    }
    void forget_asked() {
        std::lock_guard lock(mutex_);
        asked_.clear();
    }
    // The lookup a store is built with; it shares this environment.
    static EnvLookup lookup(std::shared_ptr<TestEnvironment> env) {
        return [env](std::string_view name) -> std::optional<std::string> {
            std::lock_guard lock(env->mutex_);
            env->asked_.emplace_back(name);
            auto it = env->vars_.find(std::string(name));
            if (it == env->vars_.end()) return std::nullopt;
            return it->second;
        };
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::string> vars_;
    std::vector<std::string> asked_;
};

class ConfigStoreConformance : public ConformanceSuite<ConfigStoreHarness> {
public:  // public so table entries (lambdas) can call the helpers
    std::shared_ptr<TestEnvironment> env = std::make_shared<TestEnvironment>();

    std::shared_ptr<ConfigStore> make(std::string ns) const {
        return GetParam().make(std::move(ns), TestEnvironment::lookup(env));
    }
    // Random namespaces keep stores that share a database apart.
    std::shared_ptr<ConfigStore> make_default() const { return make("cfg" + random_namespace(9)); }

    template <class T>
    T run(asio::awaitable<T> op) const {
        return run_with(GetParam().executor, std::move(op));
    }

    // Shorthands; each fails the test on an error.
    std::optional<std::string> get(ConfigStore& s, std::string key) const {
        auto r = run(s.get_raw(std::move(key)));
        EXPECT_TRUE(r.has_value()) << r.error().display();
        return r ? *r : std::nullopt;
    }
    void set(ConfigStore& s, std::string key, std::string value) const {
        auto r = run(s.set_raw(std::move(key), std::move(value)));
        EXPECT_TRUE(r.has_value()) << r.error().display();
    }
    void set_flag(ConfigStore& s, std::string key, FlagRule rule) const {
        auto r = run(s.set_flag(std::move(key), std::move(rule)));
        EXPECT_TRUE(r.has_value()) << r.error().display();
    }
    bool flag(ConfigStore& s, std::string key, bool default_value,
              std::optional<std::string> targeting_key = std::nullopt) const {
        return run(s.flag(std::move(key), default_value, std::move(targeting_key)));
    }
};

}  // namespace kelto::test
