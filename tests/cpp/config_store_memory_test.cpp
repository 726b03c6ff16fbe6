/*
 * Plugs the in-memory ConfigStore into the conformance suite through memory_harness, then adds
 * tests of its own. They check its backend description, that two instances on one namespace share
 * no data, that a store built without a lookup reads the real process environment on every
 * get_raw, and that concurrent calls on the shared runtime never show a torn value or a missing
 * rule.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "config_store/memory_config_store.hpp"
#include "config_store_conformance.hpp"
#include "runtime/runtime.hpp"
#include "support/backend_info.hpp"

namespace kelto::test {
namespace {

// The executor is left empty, so each operation runs on a private io_context, and on_test_server
// keeps its default false.
ConfigStoreHarness memory_harness() {
    return ConfigStoreHarness{
        "Memory",
        [](std::string ns, EnvLookup env) { return std::make_shared<MemoryConfigStore>(std::move(ns), std::move(env)); },
        {},
    };
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Memory, ConfigStoreConformance, ::testing::Values(memory_harness()),
                         [](const auto& info) { return info.param.name; });

namespace {

TEST(MemoryConfigStoreTest, ReportsItselfAsInProcess) {
    MemoryConfigStore store("");
    EXPECT_EQ(describe_backend(store), (BackendInfo{"config", "memory", false, "in-process"}));
    EXPECT_TRUE(block_on(store.maintain()));
}

// Sharing a namespace string and an environment shares no data: each instance holds its own values
// and rules.
TEST(MemoryConfigStoreTest, TwoStoresOnOneNamespaceShareNothing) {
    auto env = std::make_shared<TestEnvironment>();
    MemoryConfigStore one("app", TestEnvironment::lookup(env));
    MemoryConfigStore two("app", TestEnvironment::lookup(env));
    ASSERT_TRUE(block_on(one.set_raw("k", "v")));
    ASSERT_TRUE(block_on(one.set_flag("f", FlagRule::on())));
    EXPECT_EQ(*block_on(two.get_raw("k")), std::nullopt);
    EXPECT_FALSE(block_on(two.flag("f", false, std::nullopt)));
}

// setenv changes the real process environment, so the upper-cased name answers first, the exact
// name then takes over, and removing both falls back to the stored value.
TEST(MemoryConfigStoreTest, ProcessEnvironmentIsReadOnEveryCall) {
    MemoryConfigStore store("");
    const std::string key = "memtest.override";
    ASSERT_TRUE(block_on(store.set_raw(key, "stored")));
    ::setenv("KELTO_CFG_MEMTEST.OVERRIDE", "upper", 1);
    EXPECT_EQ(*block_on(store.get_raw(key)), "upper");
    ::setenv("KELTO_CFG_memtest.override", "exact", 1);
    EXPECT_EQ(*block_on(store.get_raw(key)), "exact");
    // A value that is not UTF-8 counts as unset: the next name answers.
    ::setenv("KELTO_CFG_memtest.override", "\xff\xfe", 1);
    EXPECT_EQ(*block_on(store.get_raw(key)), "upper");
    ::unsetenv("KELTO_CFG_memtest.override");
    ::unsetenv("KELTO_CFG_MEMTEST.OVERRIDE");
    EXPECT_EQ(*block_on(store.get_raw(key)), "stored");
}

// Eight threads run 500 rounds each over 16 keys, even threads writing and odd threads reading;
// any failed, missing or malformed answer is counted in wrong.
TEST(MemoryConfigStoreTest, ConcurrentWritersAndReadersOnTheRuntime) {
    auto store = std::make_shared<MemoryConfigStore>("");
    for (int i = 0; i < 16; ++i) {
        ASSERT_TRUE(run_shared(store->set_raw("k" + std::to_string(i), "v0")));
        ASSERT_TRUE(run_shared(store->set_flag("k" + std::to_string(i), FlagRule::on())));
    }
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                const std::string key = "k" + std::to_string(i % 16);
                if (t % 2 == 0) {
                    (void)run_shared(store->set_raw(key, "v" + std::to_string(t)));
                    (void)run_shared(store->set_flag(key, i % 3 ? FlagRule::on() : FlagRule::allow_list({"a", "b"})));
                } else {
                    // Every value ever written is "v" and one digit; both rules answer true for "a".
                    auto v = run_shared(store->get_raw(key));
                    // Each value ever written is "v" followed by one digit from 0 to 7, so any
                    // read that fails, is absent or isn't exactly two bytes counts as wrong.
                    if (!v || !*v || (*v)->size() != 2) ++wrong;
                    if (!run_shared(store->flag(key, false, std::string("a")))) ++wrong;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace kelto::test
