// The in-process broadcast buffer of one channel: one sending side, any number
// of receiving sides, each with its own read position. It keeps the last
// `capacity` payloads until every receiver has read them; a receiver that
// falls further behind skips what it missed and goes on with the oldest
// payload still kept.
//
//   BroadcastSender tx(1024);
//   BroadcastReceiver rx = tx.subscribe();   // sees what is sent from now on
//   tx.send("hello");                        // false when no receiver is left
//   rx.poll();                               // Item "hello", then Pending
//   // dropping tx closes the buffer: rx yields what is left, then Ended
//
// Thread-safety: every operation may run on any thread, concurrently with the
// others; one side object is used by one task at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace kelto {
class Waker;
}

namespace kelto::pubsub {

struct BroadcastState;

class BroadcastReceiver {
public:
    enum class State { Item, Ended, Pending };
    struct Polled {
        State state = State::Pending;
        std::string payload;  // for Item
    };

    BroadcastReceiver(BroadcastReceiver&& other) noexcept;
    BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept;
    ~BroadcastReceiver();  // leaves the buffer at once

    // Without waiting: the next payload; Ended once the sender is gone and
    // everything kept has been read; else Pending.
    Polled poll();
    // Has `waker` woken when poll may give something new (a send, the
    // sender's end); at once when poll already would. A later arm replaces
    // this one.
    void arm(std::shared_ptr<Waker> waker);

private:
    friend class BroadcastSender;
    BroadcastReceiver(std::shared_ptr<BroadcastState> state, std::uint64_t id, std::uint64_t next) noexcept;
    void detach() noexcept;

    std::shared_ptr<BroadcastState> state_;
    std::uint64_t id_ = 0;
    std::uint64_t next_ = 0;  // sequence number of the next payload to read
};

class BroadcastSender {
public:
    explicit BroadcastSender(std::size_t capacity);
    BroadcastSender(BroadcastSender&& other) noexcept = default;
    BroadcastSender& operator=(BroadcastSender&& other) noexcept;
    ~BroadcastSender();  // closes the buffer and wakes every receiver

    // Keeps the payload for every receiver and wakes the waiting ones. With
    // no receiver left the payload is dropped and the result is false.
    bool send(std::string payload);
    // A new receiving side that reads what is sent from now on.
    BroadcastReceiver subscribe();
    std::size_t receiver_count() const;
    // Payloads held for receivers that have not read them yet.
    std::size_t unread_count() const;

private:
    void close() noexcept;
    std::shared_ptr<BroadcastState> state_;
};

}  // namespace kelto::pubsub
