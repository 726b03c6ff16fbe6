#include <gtest/gtest.h>

#include <future>

#include "runtime/runtime.hpp"

namespace kelto {
namespace {

asio::awaitable<int> doubled_on_blocking_pool(Runtime& rt, int v) {
    co_return co_await rt.run_blocking([v] { return v * 2; });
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

asio::awaitable<bool> sleep_long(Runtime& rt) {
    asio::steady_timer t(rt.io(), std::chrono::hours(1));
    auto [ec] = co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    co_return ec == asio::error::operation_aborted;
}

TEST(RuntimeTest, CancellationAbandonsASleep) {
    Runtime rt(2, 1);
    asio::cancellation_signal cancel;
    std::promise<bool> done;
    asio::co_spawn(rt.executor(), sleep_long(rt),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, bool aborted) {
                       done.set_value(e != nullptr || aborted);
                   }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    asio::post(rt.executor(), [&] { cancel.emit(asio::cancellation_type::terminal); });
    auto f = done.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(f.get());
}

}  // namespace
}  // namespace kelto
