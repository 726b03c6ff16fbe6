// The shared, closable subscription behind the Python Subscription object.

#include <gtest/gtest.h>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <chrono>
#include <future>
#include <thread>

#include "pubsub/closable_subscription.hpp"
#include "pubsub/fifo_lock.hpp"
#include "pubsub/memory_pubsub.hpp"
#include "runtime/runtime.hpp"
#include "support/block_on.hpp"

namespace kelto::pubsub {
namespace {

using namespace std::chrono_literals;
using Next = ClosableSubscription::Next;

// Each test gets a fresh MemoryPubSub and one ClosableSubscription on topic "t". Reads and closes
// run as coroutines on the shared runtime and report through futures, so one test thread can hold
// several pending at once.
class ClosableSubscriptionTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto stream = test::run_shared(ps_->subscribe("t"));
        ASSERT_TRUE(stream.has_value());
        sub_ = ClosableSubscription::create(std::move(*stream));
    }

    template <class T>
    std::future<T> start(asio::awaitable<T> op) {
        // A new strand for each call, so concurrent reads really race for the subscription's turn
        // instead of running one after another on one strand.
        return asio::co_spawn(asio::make_strand(Runtime::shared().executor()), std::move(op), asio::use_future);
    }
    std::future<Next> read() { return start(sub_->next()); }
    void close() { start(sub_->close()).get(); }
    void publish(std::string payload) { ASSERT_TRUE(test::run_shared(ps_->publish("t", std::move(payload))).has_value()); }

    // A read still waiting after a moment really waits (for a payload or the close).
    static bool waiting(std::future<Next>& f) { return f.wait_for(50ms) == std::future_status::timeout; }

    // Held by shared_ptr so a test can reset it, which closes the topic's buffer and ends the
    // stream by itself.
    std::shared_ptr<MemoryPubSub> ps_ = std::make_shared<MemoryPubSub>("ns");
    std::shared_ptr<ClosableSubscription> sub_;
};

Next payload(std::string p) { return Next(std::move(p)); }

TEST_F(ClosableSubscriptionTest, ReadersAreServedInTurnEachPayloadOnce) {
    auto first = read();
    ASSERT_TRUE(waiting(first));
    auto second = read();
    ASSERT_TRUE(waiting(second));
    publish("a");
    publish("b");
    // Readers are served in the order they queued, so the first waiting read gets "a".
    EXPECT_EQ(first.get(), payload("a"));
    EXPECT_EQ(second.get(), payload("b"));
    // An empty payload is still a payload and not an end of stream.
    publish("");
    EXPECT_EQ(read().get(), payload(""));
}

TEST_F(ClosableSubscriptionTest, CloseEndsAPendingReadAndReturnsWithoutAPayload) {
    auto pending = read();
    ASSERT_TRUE(waiting(pending));
    auto closing = start(sub_->close());
    ASSERT_EQ(closing.wait_for(5s), std::future_status::ready) << "close hung behind a pending read";
    // A read ended by close reports Closed, while reads made afterwards report Ended, so callers
    // can tell the two apart.
    EXPECT_EQ(pending.get(), Next(StreamEnd::Closed));
    // Reads made afterwards see the released stream.
    EXPECT_EQ(read().get(), Next(StreamEnd::Ended));
    EXPECT_EQ(read().get(), Next(StreamEnd::Ended));
    close();  // idempotent
    // The channel outlives the close until maintain finds no receiver left in it.
    EXPECT_EQ(ps_->channel_count(), 1u);
    ASSERT_TRUE(test::run_shared(ps_->maintain()).has_value());
    EXPECT_EQ(ps_->channel_count(), 0u);  // the receiver really left the buffer
}

TEST_F(ClosableSubscriptionTest, CloseReleasesEveryReaderQueuedAheadOfIt) {
    std::vector<std::future<Next>> readers;
    for (int i = 0; i < 3; ++i) {
        readers.push_back(read());
        ASSERT_TRUE(waiting(readers.back()));
    }
    auto closing = start(sub_->close());
    ASSERT_EQ(closing.wait_for(5s), std::future_status::ready);
    // Every queued read ends with Closed, not only the one that holds the turn.
    for (auto& r : readers) EXPECT_EQ(r.get(), Next(StreamEnd::Closed));
}

TEST_F(ClosableSubscriptionTest, CloseBeforeAnyReadEndsEveryLaterRead) {
    close();
    publish("too late");
    // A payload published after close is never delivered.
    EXPECT_EQ(read().get(), Next(StreamEnd::Ended));
    close();
    EXPECT_EQ(read().get(), Next(StreamEnd::Ended));
}

TEST_F(ClosableSubscriptionTest, AStreamThatEndsByItselfStaysEnded) {
    publish("kept");
    ps_.reset();  // the topic's buffer closes
    // Buffered payloads are drained before the end is reported.
    EXPECT_EQ(read().get(), payload("kept"));
    EXPECT_EQ(read().get(), Next(StreamEnd::Ended));
    EXPECT_EQ(read().get(), Next(StreamEnd::Ended));
    close();
}

TEST_F(ClosableSubscriptionTest, ACancelledReadTakesNothingAndLeavesTheLine) {
    auto strand = asio::make_strand(Runtime::shared().executor());
    asio::cancellation_signal cancel;
    std::promise<void> finished;
    // The handler ignores the result; only the fact that it runs shows that the read finished
    // after cancellation.
    asio::co_spawn(strand, sub_->next(),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, Next) { finished.set_value(); }));
    std::this_thread::sleep_for(50ms);
    // Emitted on the read's own strand, because an asio cancellation signal must not be emitted
    // concurrently with the operation it is bound to.
    asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
    ASSERT_EQ(finished.get_future().wait_for(5s), std::future_status::ready);

    // Published only after the cancel. If the cancelled read had taken this payload or kept the
    // lock, the next read would show it.
    publish("for the next reader");
    auto next = read();
    ASSERT_EQ(next.wait_for(5s), std::future_status::ready) << "the cancelled read kept the lock";
    EXPECT_EQ(next.get(), payload("for the next reader"));
}

TEST_F(ClosableSubscriptionTest, ADroppedClaimGivesThePayloadBackInOrder) {
    publish("a");
    publish("b");
    // The claim holds the payload and the reader's turn until it is accepted or dropped.
    auto claimed = test::run_shared(sub_->next_claim());
    ASSERT_TRUE(std::holds_alternative<PayloadClaim>(claimed));
    EXPECT_EQ(std::get<PayloadClaim>(claimed).payload(), "a");
    auto after = read();
    EXPECT_TRUE(waiting(after));  // the claim still holds the turn
    // Overwriting the variant destroys the PayloadClaim without accept, which puts "a" back at the
    // head of the stream.
    claimed = StreamEnd::Ended;   // dropped unaccepted
    EXPECT_EQ(after.get(), payload("a"));
    EXPECT_EQ(read().get(), payload("b"));

    // Runs on another thread, since next_claim waits for "c", which this thread publishes next.
    auto kept = std::async(std::launch::async, [this] { return test::run_shared(sub_->next_claim()); });
    publish("c");
    auto taken = kept.get();
    // accept takes the payload for good, so destroying the claim afterwards returns nothing.
    EXPECT_EQ(std::get<PayloadClaim>(taken).accept(), "c");
    taken = StreamEnd::Ended;  // accepted: nothing comes back
    publish("d");
    EXPECT_EQ(read().get(), payload("d"));
}

// What try_claim_now has at hand, a claimed payload accepted.
std::optional<Next> taken_now(ClosableSubscription& sub) {
    // Returns empty when nothing can be answered without waiting; otherwise a claim, an error or
    // an end.
    auto now = sub.try_claim_now();
    if (!now) return std::nullopt;
    if (auto* claim = std::get_if<PayloadClaim>(&*now)) return Next(claim->accept());
    if (auto* error = std::get_if<Error>(&*now)) return Next(std::move(*error));
    return Next(std::get<StreamEnd>(*now));
}

TEST_F(ClosableSubscriptionTest, TakingAtOnceNeverJumpsTheLineOrIgnoresAClose) {
    EXPECT_FALSE(taken_now(*sub_).has_value());  // nothing at hand
    publish("a");
    EXPECT_EQ(taken_now(*sub_), std::optional<Next>(payload("a")));

    auto waiting_reader = read();
    ASSERT_TRUE(waiting(waiting_reader));
    publish("b");
    // The waiting reader takes "b" ahead of any immediate take.
    EXPECT_EQ(waiting_reader.get(), payload("b"));  // a reader in line is served first
    publish("c");
    close();
    EXPECT_FALSE(taken_now(*sub_).has_value());  // closed: the long way says "ended"
    EXPECT_EQ(read().get(), Next(StreamEnd::Ended));
}

TEST_F(ClosableSubscriptionTest, TakingAtOnceSeesTheStreamsEnd) {
    publish("kept");
    ps_.reset();
    EXPECT_EQ(taken_now(*sub_), std::optional<Next>(payload("kept")));
    // Once the buffered payload is drained, the end shows up at once as Ended.
    EXPECT_EQ(taken_now(*sub_), std::optional<Next>(Next(StreamEnd::Ended)));
    EXPECT_EQ(read().get(), Next(StreamEnd::Ended));
}

TEST_F(ClosableSubscriptionTest, AClaimTakenAtOnceAndDroppedGivesThePayloadBack) {
    publish("a");
    publish("b");
    {
        auto now = sub_->try_claim_now();
        ASSERT_TRUE(now && std::holds_alternative<PayloadClaim>(*now));
        EXPECT_EQ(std::get<PayloadClaim>(*now).payload(), "a");
        // While the first claim lives, a second try returns nothing rather than "b".
        EXPECT_FALSE(sub_->try_claim_now().has_value());  // the claim holds the turn
    }
    // The dropped claim put "a" back first, and "b" still follows it.
    EXPECT_EQ(taken_now(*sub_), std::optional<Next>(payload("a")));
    EXPECT_EQ(read().get(), payload("b"));
}

// ---- the lock underneath ----

asio::awaitable<void> take_and_note(FifoLock* lock, std::vector<int>* order, int id, std::chrono::milliseconds hold) {
    // A lock request cancelled while waiting comes back empty, so its id is never noted.
    auto held = co_await lock->lock();
    if (!held) co_return;
    order->push_back(id);
    asio::steady_timer t(co_await asio::this_coro::executor, hold);
    co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));  // cancelled: let go early
}

TEST(FifoLockTest, GrantsInTheOrderAskedAndSkipsThoseWhoLeft) {
    asio::io_context io;
    FifoLock lock;
    std::vector<int> order;
    asio::cancellation_signal release, leave;
    asio::co_spawn(io, take_and_note(&lock, &order, 1, std::chrono::hours(1)),
                   asio::bind_cancellation_slot(release.slot(), asio::detached));
    asio::co_spawn(io, take_and_note(&lock, &order, 2, 1ms), asio::bind_cancellation_slot(leave.slot(), asio::detached));
    asio::co_spawn(io, take_and_note(&lock, &order, 3, 1ms), asio::detached);
    asio::co_spawn(io, take_and_note(&lock, &order, 4, 1ms), asio::detached);
    io.poll();  // everything ready runs: 1 holds the lock until released, 2 to 4 wait in line
    // 2 leaves while still waiting, then 1 is released. The lock passes over 2 to 3 and then to 4.
    leave.emit(asio::cancellation_type::terminal);
    release.emit(asio::cancellation_type::terminal);
    // run() finishes once the short holds of 3 and 4 have ended.
    io.run();
    EXPECT_EQ(order, (std::vector<int>{1, 3, 4}));
}

}  // namespace
}  // namespace kelto::pubsub
