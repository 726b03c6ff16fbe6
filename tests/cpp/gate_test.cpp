#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "runtime/gate.hpp"
#include "support/block_on.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;

asio::awaitable<bool> closed(Gate* gate) {
    co_await gate->close();
    co_return true;
}

// A close of `gate` on the shared runtime; the future is ready once it returned.
std::future<bool> close_in_background(Gate& gate) {
    return std::async(std::launch::async, [&gate] { return test::run_shared(closed(&gate)); });
}

TEST(GateTest, PassesAreCountedAndRefusedOnceShut) {
    Gate gate;
    Gate::Pass a = gate.enter();
    Gate::Pass b = gate.enter();
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    EXPECT_EQ(gate.held(), 2u);

    Gate::Pass moved = std::move(a);
    EXPECT_FALSE(a);  // NOLINT: checking the moved-from state on purpose
    EXPECT_EQ(gate.held(), 2u);
    moved = std::move(b);  // the pass it held goes back
    EXPECT_EQ(gate.held(), 1u);

    gate.shut();
    EXPECT_TRUE(gate.is_shut());
    EXPECT_FALSE(gate.enter());
    EXPECT_EQ(gate.held(), 1u);  // a refused entry leaves no trace
    moved.reset();
    EXPECT_EQ(gate.held(), 0u);
}

TEST(GateTest, CloseWaitsForTheLastPassWhicheverThreadReleasesIt) {
    Gate gate;
    std::vector<Gate::Pass> passes;
    for (int i = 0; i < 3; ++i) passes.push_back(gate.enter());
    // Two closers: both wait, both are let go by the same last release.
    auto first = close_in_background(gate);
    auto second = close_in_background(gate);
    while (!gate.is_shut()) std::this_thread::yield();
    EXPECT_FALSE(gate.enter());

    passes.pop_back();
    passes.pop_back();
    // Never ready while a pass is out (a busy machine can only make this pass).
    EXPECT_EQ(first.wait_for(100ms), std::future_status::timeout);
    std::thread([last = std::move(passes.back())]() mutable { last.reset(); }).join();
    ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
    ASSERT_EQ(second.wait_for(30s), std::future_status::ready);

    // Closing again returns at once.
    EXPECT_TRUE(test::run_shared(closed(&gate)));
}

TEST(GateTest, AbandonEndsEveryWaitWithPassesStillOut) {
    Gate gate;
    Gate::Pass stuck = gate.enter();
    auto waiting = close_in_background(gate);
    while (!gate.is_shut()) std::this_thread::yield();
    gate.abandon();
    ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(test::run_shared(closed(&gate)));  // and every later one
    EXPECT_EQ(gate.held(), 1u);
}

TEST(GateTest, APassMayOutliveItsGate) {
    Gate::Pass pass;
    {
        Gate gate;
        pass = gate.enter();
    }
    ASSERT_TRUE(pass);
    pass.reset();  // nothing to wake, nothing freed twice
    EXPECT_FALSE(pass);
}

}  // namespace
}  // namespace kelto
