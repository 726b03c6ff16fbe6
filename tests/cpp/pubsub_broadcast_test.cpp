/*
 * Exercises the in-process broadcast channel: a sender with a fixed capacity fans payloads out to
 * receivers made by subscribe, and each receiver polls at its own pace. The sender counts its live
 * receivers and the kept payloads that some receiver has yet to read. Arming a receiver with a
 * waker is the asynchronous path, and polling is the synchronous one.
 */
#include <gtest/gtest.h>

#include <asio.hpp>

#include "pubsub/broadcast.hpp"
#include "runtime/waker.hpp"
#include "support/block_on.hpp"

namespace kelto::pubsub {
namespace {

using State = BroadcastReceiver::State;

// Polls until the result is not an item, so it stops on Pending and Ended alike, and returns the
// payloads in the order they were received.
std::vector<std::string> drain(BroadcastReceiver& rx) {
    std::vector<std::string> out;
    for (auto got = rx.poll(); got.state == State::Item; got = rx.poll()) out.push_back(got.payload);
    return out;
}

TEST(BroadcastTest, ReceiversSeeWhatIsSentAfterThemInOrder) {
    BroadcastSender tx(8);
    EXPECT_FALSE(tx.send("nobody"));  // dropped: no receiver
    auto early = tx.subscribe();
    EXPECT_TRUE(tx.send("a"));
    auto late = tx.subscribe();
    EXPECT_TRUE(tx.send("b"));
    EXPECT_EQ(drain(early), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(drain(late), (std::vector<std::string>{"b"}));
    EXPECT_EQ(early.poll().state, State::Pending);
}

TEST(BroadcastTest, ALaggingReceiverSkipsToTheOldestKept) {
    BroadcastSender tx(4);
    auto slow = tx.subscribe();
    auto fast = tx.subscribe();
    for (int i = 0; i < 3; ++i) tx.send(std::to_string(i));
    EXPECT_EQ(drain(fast), (std::vector<std::string>{"0", "1", "2"}));
    for (int i = 3; i < 10; ++i) tx.send(std::to_string(i));
    // With capacity 4, ten sends keep only 6 to 9. The slow receiver, which read nothing, resumes
    // at 6 instead of 0, and the fast one, which stopped after 2, skips 3 to 5 in the same way.
    EXPECT_EQ(drain(slow), (std::vector<std::string>{"6", "7", "8", "9"}));
    EXPECT_EQ(drain(fast), (std::vector<std::string>{"6", "7", "8", "9"}));
}

TEST(BroadcastTest, ClosingLetsReceiversFinishThenEnds) {
    std::optional<BroadcastSender> tx(std::in_place, 4);
    auto rx = tx->subscribe();
    tx->send("last");
    tx.reset();
    auto got = rx.poll();
    EXPECT_EQ(got.state, State::Item);
    EXPECT_EQ(got.payload, "last");
    EXPECT_EQ(rx.poll().state, State::Ended);
    EXPECT_EQ(rx.poll().state, State::Ended);
}

TEST(BroadcastTest, ReceiverCountFollowsReceiversAndTheirMoves) {
    BroadcastSender tx(4);
    auto a = tx.subscribe();
    {
        auto b = tx.subscribe();
        EXPECT_EQ(tx.receiver_count(), 2u);
        // The move transfers the registration, so the count stays at 2, and the moved-from b
        // leaving scope does not lower it a second time.
        BroadcastReceiver moved = std::move(b);
        EXPECT_EQ(tx.receiver_count(), 2u);
    }
    EXPECT_EQ(tx.receiver_count(), 1u);
    a = tx.subscribe();  // the old one leaves as the new one arrives
    EXPECT_EQ(tx.receiver_count(), 1u);
}

TEST(BroadcastTest, APayloadIsLetGoOnceEveryReceiverIsDoneWithIt) {
    BroadcastSender tx(4);
    auto a = tx.subscribe();
    std::optional<BroadcastReceiver> b(tx.subscribe());
    for (int i = 0; i < 3; ++i) tx.send(std::to_string(i));
    EXPECT_EQ(tx.unread_count(), 3u);
    drain(a);
    EXPECT_EQ(tx.unread_count(), 3u);  // b has read none
    b->poll();
    b->poll();
    EXPECT_EQ(tx.unread_count(), 1u);
    b.reset();  // leaving counts as done with the rest
    EXPECT_EQ(tx.unread_count(), 0u);
    for (int i = 0; i < 6; ++i) tx.send(std::to_string(i));  // a falls behind: overwritten ones go too
    // Six sends into capacity 4 keep only the last four, and a has read none of them, so the count
    // is 4 rather than 6.
    EXPECT_EQ(tx.unread_count(), 4u);
    drain(a);
    EXPECT_EQ(tx.unread_count(), 0u);
}

asio::awaitable<bool> arm_then_wait(BroadcastReceiver* rx, BroadcastSender* tx, bool send_first) {
    auto waker = std::make_shared<Waker>(co_await asio::this_coro::executor);
    if (send_first) tx->send("before arming");
    rx->arm(waker);
    if (!send_first) tx->send("after arming");
    co_return co_await waker->wait();
}

TEST(BroadcastTest, ArmingWakesOnTheNextSendOrAtOnceWhenSomethingIsWaiting) {
    for (bool send_first : {false, true}) {
        BroadcastSender tx(4);
        auto rx = tx.subscribe();
        // Both orders must finish with true: when a payload is already waiting, arm has to wake at
        // once, or the wait would never end.
        EXPECT_TRUE(test::block_on(arm_then_wait(&rx, &tx, send_first)));
        EXPECT_EQ(rx.poll().state, State::Item);
    }
}

}  // namespace
}  // namespace kelto::pubsub
