// run_inline: an operation that never suspends ends on the calling thread;
// one that suspends in spite of the claim finishes on the runtime and
// delivers its outcome once, from there, and is counted.
#include <gtest/gtest.h>

#include <asio/experimental/as_tuple.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "runtime/inline_run.hpp"
#include "runtime/runtime.hpp"

namespace kelto {
namespace {

// What a call keeps beside its operation: the hand-over point and the
// outcome. Owned by the caller until the operation delivers it late.
struct Call {
    InlineHandOver hand_over;
    int outcome = 0;
    std::thread::id ran_on;
    std::promise<int>* late = nullptr;  // where a late outcome goes
};

enum class Step { None, Dispatch, Post, Timer };

asio::awaitable<void> step_then_answer(Call* call, Step step, int value) {
    auto ex = co_await asio::this_coro::executor;
    if (step == Step::Dispatch) co_await asio::dispatch(ex, asio::use_awaitable);
    if (step == Step::Post) co_await asio::post(ex, asio::use_awaitable);
    if (step == Step::Timer) {
        asio::steady_timer timer(ex, std::chrono::milliseconds(5));
        co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
    call->outcome = value;
    call->ran_on = std::this_thread::get_id();
    if (call->hand_over.finish()) co_return;
    // Late: the call is ours now, as a node handed back to its caller would be.
    std::promise<int>* late = call->late;
    const int outcome = call->outcome;
    delete call;
    late->set_value(outcome);
}

// Suspensions are counted when the operation ends, after it delivered.
bool counted_by_then(long long expected) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (inline_suspensions() < expected && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return inline_suspensions() == expected;
}

TEST(InlineRunTest, AnOperationThatNeverSuspendsEndsOnTheCallingThread) {
    Runtime rt(1, 1);
    const long long before = inline_suspensions();
    for (Step step : {Step::None, Step::Dispatch}) {
        auto call = std::make_unique<Call>();
        EXPECT_TRUE(run_inline(rt.io(), step_then_answer(call.get(), step, 7), call->hand_over));
        EXPECT_EQ(call->outcome, 7);
        EXPECT_EQ(call->ran_on, std::this_thread::get_id());
        EXPECT_EQ(detail::t_inline_run, 0u);
    }
    EXPECT_EQ(inline_suspensions(), before);
}

// The case a wrong claim makes: the caller has moved on, the operation goes
// on on the runtime and delivers from there (under the sanitizers, a write
// through a freed call would show here).
TEST(InlineRunTest, AnOperationThatSuspendsFinishesOnTheRuntimeAndIsCounted) {
    Runtime rt(1, 1);
    const long long before = inline_suspensions();
    std::promise<int> late;
    auto* call = new Call();
    call->late = &late;
    testing::internal::CaptureStderr();
    const bool here = run_inline(rt.io(), step_then_answer(call, Step::Timer, 9), call->hand_over);
    ASSERT_FALSE(here);  // the call is the operation's now: not touched again
    auto f = late.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(f.get(), 9);
    EXPECT_TRUE(counted_by_then(before + 1));
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("said to complete inline suspended"), std::string::npos) << said;
}

// An operation resumed by a runtime worker at once races the caller to the
// hand-over point: whichever way it goes, the outcome is delivered once,
// and the suspension is counted even when the caller delivers.
TEST(InlineRunTest, ARaceToTheHandOverDeliversEachOutcomeOnce) {
    Runtime rt(2, 1);
    constexpr int kCalls = 200;
    const long long before = inline_suspensions();
    int by_caller = 0;
    std::atomic<int> late_count{0};
    testing::internal::CaptureStderr();
    for (int i = 0; i < kCalls; ++i) {
        std::promise<int> late;
        auto* call = new Call();
        call->late = &late;
        if (run_inline(rt.io(), step_then_answer(call, Step::Post, i), call->hand_over)) {
            EXPECT_EQ(call->outcome, i);
            delete call;
            ++by_caller;
        } else {
            auto f = late.get_future();
            ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
            EXPECT_EQ(f.get(), i);
            ++late_count;
        }
    }
    EXPECT_EQ(by_caller + late_count.load(), kCalls);
    EXPECT_TRUE(counted_by_then(before + kCalls));
    (void)testing::internal::GetCapturedStderr();
}

}  // namespace
}  // namespace kelto
