// A subscription stream that any number of readers share and that can be
// closed while they wait: what the Python `Subscription` object holds.
//
// Readers are served one at a time, in the order they asked. close() marks
// the subscription closed for good, wakes every reader, then releases the
// stream: a reader that was waiting when it was closed ends with Closed; one
// that starts afterwards ends with Ended. No reader goes on waiting for a
// payload once close() has been called, so close() never waits for one.
//
// A reader whose caller may still turn the payload down (its awaitable was
// cancelled while the payload was on its way) reads with next_claim(): the
// payload comes as a claim that keeps the reader's turn until it is accepted
// or dropped, and a dropped claim puts the payload back for the next reader,
// so a cancelled read never loses one.
//
// Thread-safety: next(), next_claim() and close() may run concurrently from
// any thread; claims may be accepted or dropped on any thread. Always held
// through a shared_ptr (create()), which every running operation shares.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "common/error.hpp"
#include "pubsub/fifo_lock.hpp"
#include "pubsub/subscription_stream.hpp"

namespace kelto {
class Waker;
}

namespace kelto::pubsub {

class ClosableSubscription;

enum class StreamEnd {
    Ended,   // the stream ran out (its topic's buffer closed), or it was closed before this read began
    Closed,  // closed while this read was waiting
};

// A payload taken on someone's behalf. accept() hands it over; dropping the
// claim without accepting puts the payload back at the head of the
// subscription. Either way the reader's turn ends with the claim. Move-only.
class PayloadClaim {
public:
    PayloadClaim(PayloadClaim&&) noexcept = default;
    PayloadClaim& operator=(PayloadClaim&&) = delete;
    ~PayloadClaim();

    std::string accept();
    const std::string& payload() const noexcept { return payload_; }

private:
    friend class ClosableSubscription;
    PayloadClaim(std::shared_ptr<ClosableSubscription> owner, FifoLock::Guard turn, std::string payload);

    std::shared_ptr<ClosableSubscription> owner_;  // null once accepted (or moved from)
    std::optional<FifoLock::Guard> turn_;          // released after the payload is put back
    std::string payload_;
};

class ClosableSubscription : public std::enable_shared_from_this<ClosableSubscription> {
public:
    // A payload, an Error item of the stream, or the end of this read.
    using Next = std::variant<std::string, Error, StreamEnd>;
    using Claimed = std::variant<PayloadClaim, Error, StreamEnd>;

    static std::shared_ptr<ClosableSubscription> create(SubscriptionStream stream);

    // The next item. When an item and a close are both at hand, either may
    // win, with equal odds. A cancelled read (through the awaiting
    // coroutine's cancellation slot) leaves its place in line and takes no
    // item; its result is then meaningless.
    asio::awaitable<Next> next();
    // The same, with a payload held as a claim (see above).
    asio::awaitable<Claimed> next_claim();
    // next_claim() without waiting, when nothing stands in the way: no
    // reader ahead, not closed, and an item (or the stream's end) already at
    // hand. nullopt otherwise: read with next() or next_claim().
    std::optional<Claimed> try_claim_now();
    // Closes for good and releases the stream once the readers ahead have
    // left. Idempotent; never fails.
    asio::awaitable<void> close();

private:
    friend class PayloadClaim;
    class Observer;
    explicit ClosableSubscription(SubscriptionStream stream);

    // Under the turn: a payload given back by a dropped claim.
    void put_back(std::string payload);

    std::mutex mutex_;  // guards closed_ and observers_
    bool closed_ = false;
    std::uint64_t next_observer_ = 0;
    std::unordered_map<std::uint64_t, std::shared_ptr<Waker>> observers_;

    FifoLock lock_;
    // Read and replaced only by the holder of lock_.
    SubscriptionStream stream_;
    std::optional<std::string> returned_;  // read before the stream
};

}  // namespace kelto::pubsub
