// The request queue of the PostgreSQL listener broker: unbounded, first in
// first out, many senders, one receiver. The queue closes for the receiver
// when the last sender is gone (the backend and every subscription released)
// or when its owner closes it (the backend's close), and for senders when the
// receiver is gone (the broker ended) or the owner closed it.
//
// Thread-safety: senders and the receiver may be used from any thread; each
// object by one task at a time.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "pubsub/broadcast.hpp"
#include "pubsub/reply_slot.hpp"

namespace kelto {
class Waker;
}

namespace kelto::pubsub {

// What the broker's listening connection looks like from the server, for
// tests and diagnostics.
struct ListenerSnapshot {
    int backend_pid = 0;
    std::vector<std::string> channels;    // pg_listening_channels(), sorted
    std::uint64_t listen_statements = 0;  // LISTENs run since the broker started, reconnects included
    std::uint64_t connections = 0;        // listening connections opened, the first included
};

struct SubscribeRequest {
    std::string channel;
    ReplySender<Result<BroadcastReceiver>> reply;
};
struct ReleaseRequest {
    std::string channel;
};
struct InspectRequest {
    ReplySender<Result<ListenerSnapshot>> reply;
};
using BrokerRequest = std::variant<SubscribeRequest, ReleaseRequest, InspectRequest>;

struct BrokerQueueCore;

class BrokerSender {
public:
    explicit BrokerSender(std::shared_ptr<BrokerQueueCore> core);
    BrokerSender(const BrokerSender& other);
    BrokerSender(BrokerSender&& other) noexcept;
    BrokerSender& operator=(const BrokerSender&) = delete;
    BrokerSender& operator=(BrokerSender&&) = delete;
    ~BrokerSender();

    // Queues the request; false (the request dropped) when the broker is gone
    // or the queue was closed.
    bool send(BrokerRequest request);
    // Closes the queue for every sender: the broker ends as though the last
    // sender were gone, and later sends fail. Never blocks; idempotent.
    void close_queue() noexcept;

private:
    std::shared_ptr<BrokerQueueCore> core_;
};

class BrokerReceiver {
public:
    explicit BrokerReceiver(std::shared_ptr<BrokerQueueCore> core);
    BrokerReceiver(BrokerReceiver&&) noexcept = default;
    BrokerReceiver& operator=(BrokerReceiver&&) = delete;
    ~BrokerReceiver();  // later sends fail; queued requests are dropped unanswered

    // Woken on every request and when the last sender goes. Call before the
    // first wait.
    void set_waker(std::shared_ptr<Waker> waker);
    // The next request, without waiting.
    std::optional<BrokerRequest> try_pop();
    // The last sender is gone, or a sender closed the queue.
    bool senders_gone() const;

private:
    std::shared_ptr<BrokerQueueCore> core_;
};

std::pair<BrokerSender, BrokerReceiver> make_broker_queue();

}  // namespace kelto::pubsub
