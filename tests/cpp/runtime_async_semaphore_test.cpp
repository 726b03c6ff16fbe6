// The semaphore every FIFO wait in the codebase stands in: order, leaving the
// line (cancelled, timed out, frame destroyed), a permit racing a
// cancellation, resizing, closing, and many threads at once.
#include <gtest/gtest.h>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "runtime/async_semaphore.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;
using Clock = AsyncSemaphore::Clock;
using Acquired = Result<AsyncSemaphore::Permit, AcquireFailure>;

// An io_context that ran out of work is stopped until restarted.
void turn(asio::io_context& io) {
    io.restart();
    io.poll();
}

// One acquire() in flight: its outcome once it ended, and the signal that
// cancels it.
struct Call {
    std::optional<Acquired> out;
    asio::cancellation_signal cancel;

    bool waiting() const { return !out.has_value(); }
    bool got() const { return out && *out; }
    AcquireFailure failure() const { return out->error(); }
};

asio::awaitable<void> acquire_into(AsyncSemaphore& sem, Clock::time_point deadline, Call& call) {
    call.out.emplace(co_await sem.acquire(deadline));
}

void spawn(asio::io_context& io, AsyncSemaphore& sem, Call& call, Clock::time_point deadline = Clock::time_point::max()) {
    asio::co_spawn(io, acquire_into(sem, deadline, call), asio::bind_cancellation_slot(call.cancel.slot(), asio::detached));
}

TEST(AsyncSemaphoreTest, PermitsGoInTheOrderAskedAndNewcomersQueueBehind) {
    // Declared so the context goes first: a frame still waiting when a check
    // fails is destroyed while the semaphore and its call still exist.
    AsyncSemaphore sem(2);
    std::vector<Call> calls(5);
    asio::io_context io;
    auto a = sem.try_acquire();
    auto b = sem.try_acquire();
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(sem.try_acquire());
    for (auto& c : calls) spawn(io, sem, c);
    turn(io);
    EXPECT_EQ(sem.waiting(), 5u);

    for (std::size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(i);
        // Released with a line formed: straight to its head, not to the count,
        // so a newcomer cannot take it.
        if (i == 0) a.release();
        else calls[i - 1].out.reset();
        EXPECT_FALSE(sem.try_acquire());
        turn(io);
        ASSERT_TRUE(calls[i].got());
        for (std::size_t j = i + 1; j < calls.size(); ++j) EXPECT_TRUE(calls[j].waiting()) << j;
    }
    EXPECT_EQ(sem.waiting(), 0u);
    calls.back().out.reset();
    b.release();
    EXPECT_EQ(sem.available(), 2u);
}

TEST(AsyncSemaphoreTest, ACancelledOrTimedOutWaiterLeavesTheMiddleOfTheLine) {
    AsyncSemaphore sem(1);
    std::vector<Call> calls(5);
    asio::io_context io;
    auto held = sem.try_acquire();
    spawn(io, sem, calls[0]);
    spawn(io, sem, calls[1]);
    spawn(io, sem, calls[2]);
    spawn(io, sem, calls[3], Clock::now());  // times out at once
    spawn(io, sem, calls[4]);
    while (calls[3].waiting()) io.run_one();
    EXPECT_EQ(calls[3].failure(), AcquireFailure::TimedOut);

    calls[1].cancel.emit(asio::cancellation_type::terminal);
    turn(io);
    ASSERT_TRUE(calls[1].out.has_value());
    EXPECT_EQ(calls[1].failure(), AcquireFailure::Cancelled);
    EXPECT_EQ(sem.waiting(), 3u);

    // The permit passes down the line, skipping those who left.
    std::vector<int> order;
    held.release();
    for (int round = 0; round < 3; ++round) {
        turn(io);
        for (int i : {0, 2, 4}) {
            if (calls[i].got()) {
                order.push_back(i);
                calls[i].out.reset();  // and let go
            }
        }
    }
    EXPECT_EQ(order, (std::vector<int>{0, 2, 4}));
    EXPECT_EQ(sem.available(), 1u);
    EXPECT_EQ(sem.waiting(), 0u);
}

TEST(AsyncSemaphoreTest, AWaitWithADeadlineEndsThereUnlessServedFirst) {
    AsyncSemaphore sem(1);
    Call late, served;
    asio::io_context io;
    auto held = sem.try_acquire();
    spawn(io, sem, late, Clock::now() + 20ms);
    spawn(io, sem, served, Clock::now() + 1h);
    while (late.waiting()) io.run_one();
    EXPECT_EQ(late.failure(), AcquireFailure::TimedOut);
    EXPECT_TRUE(served.waiting());
    held.release();
    turn(io);
    ASSERT_TRUE(served.got());
    served.out.reset();
    io.run();  // the served call's timer is gone too: nothing keeps the context busy
    EXPECT_EQ(sem.available(), 1u);
}

TEST(AsyncSemaphoreTest, APermitThatMeetsACancellationEndsWithOneOwner) {
    // Both orders within one turn: cancelled first, then the permit arrives
    // (it goes on to the next in line); the permit first, then the
    // cancellation (the waiter keeps it). Either way nothing is lost.
    for (bool cancel_first : {true, false}) {
        SCOPED_TRACE(cancel_first ? "cancel first" : "permit first");
        AsyncSemaphore sem(1);
        Call racer, next;
        asio::io_context io;
        auto held = sem.try_acquire();
        spawn(io, sem, racer);
        spawn(io, sem, next);
        turn(io);
        if (cancel_first) racer.cancel.emit(asio::cancellation_type::terminal);
        held.release();
        if (!cancel_first) racer.cancel.emit(asio::cancellation_type::terminal);
        turn(io);
        ASSERT_TRUE(racer.out.has_value());
        if (cancel_first) {
            EXPECT_EQ(racer.failure(), AcquireFailure::Cancelled);
            EXPECT_TRUE(next.got());
        } else {
            EXPECT_TRUE(racer.got());
            EXPECT_TRUE(next.waiting());
            racer.out.reset();
            turn(io);
            EXPECT_TRUE(next.got());
        }
        next.out.reset();
        EXPECT_EQ(sem.available(), 1u);
        EXPECT_EQ(sem.waiting(), 0u);
    }
}

TEST(AsyncSemaphoreTest, AWaiterWhoseFrameIsDestroyedLeavesOrPassesItsPermitOn) {
    for (bool granted : {false, true}) {
        SCOPED_TRACE(granted ? "granted, never resumed" : "still in line");
        AsyncSemaphore sem(1);
        auto held = sem.try_acquire();
        Call next, lost;
        asio::io_context main;
        {
            asio::io_context doomed;
            spawn(doomed, sem, lost);
            turn(doomed);
            spawn(main, sem, next);
            turn(main);
            EXPECT_EQ(sem.waiting(), 2u);
            if (granted) held.release();  // to `lost`, whose wake-up never runs
        }  // the context goes, and the waiting frame with it
        if (!granted) {
            EXPECT_EQ(sem.waiting(), 1u);
            held.release();
        }
        turn(main);
        EXPECT_TRUE(next.got());
        next.out.reset();
        EXPECT_EQ(sem.available(), 1u);
    }
}

// Waits on a long timer first, so that a cancellation meant for the caller
// lands before the acquire.
asio::awaitable<void> acquire_after_cancel(AsyncSemaphore& sem, Call& call) {
    co_await asio::this_coro::throw_if_cancelled(false);
    asio::steady_timer t(co_await asio::this_coro::executor, 1h);
    co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    call.out.emplace(co_await sem.acquire());
}

TEST(AsyncSemaphoreTest, ACallerCancelledBeforeItWaitsIsRefusedAtOnce) {
    AsyncSemaphore sem(1);
    Call free_permit, must_wait;
    asio::io_context io;
    for (Call* c : {&free_permit, &must_wait})
        asio::co_spawn(io, acquire_after_cancel(sem, *c), asio::bind_cancellation_slot(c->cancel.slot(), asio::detached));
    turn(io);
    // A free permit is taken all the same...
    free_permit.cancel.emit(asio::cancellation_type::terminal);
    turn(io);
    ASSERT_TRUE(free_permit.got());
    // ...but a caller that would have to wait is not left in line for ever.
    must_wait.cancel.emit(asio::cancellation_type::terminal);
    turn(io);
    ASSERT_TRUE(must_wait.out.has_value());
    EXPECT_EQ(must_wait.failure(), AcquireFailure::Cancelled);
    EXPECT_EQ(sem.waiting(), 0u);
}

TEST(AsyncSemaphoreTest, ResizingGrantsNewPermitsInOrderAndWithdrawsOthersAsTheyComeBack) {
    AsyncSemaphore sem(2);
    std::vector<Call> calls(3);
    asio::io_context io;
    auto a = sem.try_acquire();
    auto b = sem.try_acquire();
    for (auto& c : calls) spawn(io, sem, c);
    turn(io);

    sem.resize(4);
    turn(io);
    EXPECT_TRUE(calls[0].got());
    EXPECT_TRUE(calls[1].got());
    EXPECT_TRUE(calls[2].waiting());

    sem.resize(1);  // four out, one allowed: the next three releases are withdrawn
    a.release();
    b.release();
    calls[0].out.reset();
    turn(io);
    EXPECT_TRUE(calls[2].waiting());
    EXPECT_EQ(sem.available(), 0u);
    calls[1].out.reset();
    turn(io);
    ASSERT_TRUE(calls[2].got());
    calls[2].out.reset();
    EXPECT_EQ(sem.available(), 1u);
    EXPECT_EQ(sem.capacity(), 1u);
}

TEST(AsyncSemaphoreTest, ClosingFailsWaitersAndLaterCallsButTakesBackPermitsOut) {
    AsyncSemaphore sem(1);
    Call waiter, later;
    asio::io_context io;
    auto held = sem.try_acquire();
    spawn(io, sem, waiter, Clock::now() + 1h);
    turn(io);
    sem.close();
    turn(io);
    ASSERT_TRUE(waiter.out.has_value());
    EXPECT_EQ(waiter.failure(), AcquireFailure::Closed);
    held.release();
    EXPECT_FALSE(sem.try_acquire());
    spawn(io, sem, later);
    turn(io);
    ASSERT_TRUE(later.out.has_value());
    EXPECT_EQ(later.failure(), AcquireFailure::Closed);
    EXPECT_EQ(sem.waiting(), 0u);
}

// ---- many threads ----

struct Tally {
    std::atomic<int> holding{0}, peak{0}, served{0}, refused{0}, ended{0};
};

// Takes and lets go of a permit `rounds` times, holding it across a short
// timer; some waits have a deadline, some are cancelled from outside.
asio::awaitable<void> churn(AsyncSemaphore& sem, Tally& tally, int rounds, bool deadline) {
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < rounds; ++i) {
        auto got = co_await sem.acquire(deadline ? Clock::now() + 2ms : Clock::time_point::max());
        // A cancellation ends only the wait it met.
        co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
        if (!got) {
            ++tally.refused;
            continue;
        }
        int now = ++tally.holding;
        int seen = tally.peak.load();
        while (now > seen && !tally.peak.compare_exchange_weak(seen, now)) {
        }
        ++tally.served;
        asio::steady_timer hold(ex, std::chrono::microseconds(50 * (i % 4)));
        co_await hold.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        --tally.holding;
    }
}

TEST(AsyncSemaphoreStressTest, ManyThreadsNeverHoldMoreThanThePermitsAndLoseNone) {
    constexpr std::size_t kPermits = 3;
    constexpr int kTasks = 48, kRounds = 40;
    AsyncSemaphore sem(kPermits);
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run(); });

    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    Tally tally;
    std::vector<std::shared_ptr<asio::cancellation_signal>> signals;
    std::vector<asio::strand<asio::io_context::executor_type>> strands;
    for (int t = 0; t < kTasks; ++t) {
        // Each task and its cancellations on one strand, as the binding runs a call.
        auto strand = asio::make_strand(io);
        auto signal = std::make_shared<asio::cancellation_signal>();
        asio::co_spawn(strand, churn(sem, tally, kRounds, t % 3 == 0),
                       asio::bind_cancellation_slot(signal->slot(), [&tally, signal](std::exception_ptr) { ++tally.ended; }));
        signals.push_back(signal);
        strands.push_back(strand);
    }
    // Cancellations at random moments while the tasks churn.
    for (int i = 0; i < 400 && tally.ended.load() < kTasks; ++i) {
        const auto t = rng() % kTasks;
        asio::post(strands[t], [signal = signals[t]] { signal->emit(asio::cancellation_type::total); });
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 500));
    }
    for (int i = 0; i < 12000 && tally.ended.load() < kTasks; ++i) std::this_thread::sleep_for(10ms);
    work.reset();
    for (auto& th : threads) th.join();

    ASSERT_EQ(tally.ended.load(), kTasks);
    EXPECT_EQ(tally.served.load() + tally.refused.load(), kTasks * kRounds);
    EXPECT_GT(tally.served.load(), 0);
    EXPECT_LE(tally.peak.load(), static_cast<int>(kPermits));
    EXPECT_EQ(sem.available(), kPermits);
    EXPECT_EQ(sem.waiting(), 0u);
}

}  // namespace
}  // namespace kelto
