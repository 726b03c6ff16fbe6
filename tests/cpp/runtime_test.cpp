#include <gtest/gtest.h>

#include <future>
#include <new>
#include <optional>
#include <string>

#include "runtime/runtime.hpp"
#include "runtime/spin_gate.hpp"

namespace kelto {
namespace {

asio::awaitable<int> doubled_on_blocking_pool(Runtime& rt, int v) {
    co_return co_await rt.run_blocking([v] { return v * 2; });
}

// What the caller of a throwing blocking task gets: the error's kind and text.
asio::awaitable<std::string> throwing_on_blocking_pool(Runtime& rt) {
    Result<int> r = co_await rt.run_blocking([]() -> Result<int> { throw std::bad_alloc(); });
    if (r) co_return "a value";
    co_return std::string(r.error().kind() == Error::Kind::Backend ? "backend: " : "other: ") + r.error().message();
}

// Before, the exception ended the pool's thread and the process.
TEST(RuntimeTest, AnExceptionOfABlockingTaskBecomesItsError) {
    Runtime rt(2, 2);
    std::promise<std::string> done;
    asio::co_spawn(rt.executor(), throwing_on_blocking_pool(rt),
                   [&](std::exception_ptr, std::string r) { done.set_value(std::move(r)); });
    EXPECT_EQ(done.get_future().get(), "backend: out of memory in a blocking task");
    std::promise<int> after;
    asio::co_spawn(rt.executor(), doubled_on_blocking_pool(rt, 4), [&](std::exception_ptr, int v) { after.set_value(v); });
    EXPECT_EQ(after.get_future().get(), 8);  // the pool still serves
}

TEST(RuntimeTest, RunsCoroutinesAndBlockingWork) {
    Runtime rt(2, 2);
    std::promise<int> done;
    asio::co_spawn(rt.executor(), doubled_on_blocking_pool(rt, 21),
                   [&](std::exception_ptr, int v) { done.set_value(v); });
    EXPECT_EQ(done.get_future().get(), 42);
    rt.stop();
    rt.stop();  // idempotent
    EXPECT_TRUE(rt.stopped());
}

asio::awaitable<bool> sleep_long(Runtime& rt, std::promise<void>& started) {
    asio::steady_timer t(rt.io(), std::chrono::hours(1));
    started.set_value();
    auto [ec] = co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    co_return ec == asio::error::operation_aborted;
}

TEST(RuntimeTest, CancellationAbandonsASleep) {
    Runtime rt(2, 1);
    asio::cancellation_signal cancel;
    std::promise<void> started;
    std::promise<bool> done;
    // On a strand: the cancellation, posted there once the sleep has begun,
    // runs while the sleep waits.
    auto strand = asio::make_strand(rt.executor());
    asio::co_spawn(strand, sleep_long(rt, started),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, bool aborted) {
                       done.set_value(e != nullptr || aborted);
                   }));
    ASSERT_EQ(started.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
    auto f = done.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_TRUE(f.get());
}

// A wait may spin only while it is the process's one wait in flight and no
// call is queued for the runtime: any other work takes the spin away, and
// giving the work back restores it.
TEST(SpinGateTest, SpinsOnlyAloneAndWithNothingQueued) {
    SpinGate gate;
    std::optional<SpinGate::Waiting> first(std::in_place, gate);
    EXPECT_TRUE(first->may_spin());
    {
        SpinGate::Waiting second(gate);
        EXPECT_FALSE(first->may_spin());
        EXPECT_FALSE(second.may_spin());
    }
    EXPECT_TRUE(first->may_spin());
    gate.queued();
    gate.queued();
    EXPECT_FALSE(first->may_spin());
    gate.taken();
    EXPECT_FALSE(first->may_spin());
    gate.taken();
    EXPECT_TRUE(first->may_spin());
    first.reset();
    SpinGate::Waiting later(gate);
    EXPECT_TRUE(later.may_spin());
}

// A thread preempted more than a few times in a window of polling stops
// polling for the back-off, then tries again; the count is read once per
// window, and the first look only takes a reading (the thread's count
// since it started says nothing about now).
TEST(SpinPolicyTest, BacksOffWhileTheThreadKeepsBeingPreempted) {
    using namespace std::chrono_literals;
    using Clock = SpinPolicy::Clock;
    const Clock::time_point t0{};
    const long many = SpinPolicy::kMaxPreemptions + 1;
    struct Step {
        Clock::duration at;
        long preemptions;  // the thread's count if read at this step
        bool allowed;
    };
    const Step steps[] = {
        {0ms, 1000, true},                   // first look: a reading only
        {5ms, 1000 + 10 * many, true},       // inside the window: not read
        {10ms, 1000 + 2, true},              // a quiet window: keeps polling
        {20ms, 1002 + many, false},          // a crowded one: stops
        {60ms, 1002 + many, false},          // backing off: not read
        {120ms, 1002 + many + many, true},   // tries again, whatever came while it slept
        {130ms, 1002 + 3 * many, false},     // crowded again
        {230ms, 1002 + 3 * many, true},
        {240ms, 1002 + 3 * many + 1, true},
    };
    SpinPolicy policy;
    int reads = 0;
    for (const Step& step : steps) {
        bool allowed = policy.allowed(t0 + step.at, [&] {
            ++reads;
            return step.preemptions;
        });
        EXPECT_EQ(allowed, step.allowed)
            << "at " << std::chrono::duration_cast<std::chrono::milliseconds>(step.at).count() << " ms";
    }
    EXPECT_EQ(reads, 7);
}

}  // namespace
}  // namespace kelto
