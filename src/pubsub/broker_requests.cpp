/*
 * Implements the broker request queue on one shared core guarded by its mutex: senders count
 * themselves in, push requests and wake the receiver's waker. The last sender leaving, or
 * close_queue, wakes the receiver so it can see senders_gone. The receiver's destructor marks
 * itself gone and empties the queue, so later sends fail.
 */
#include "pubsub/broker_requests.hpp"

#include "runtime/waker.hpp"

namespace kelto::pubsub {

struct BrokerQueueCore {
    mutable std::mutex mutex;
    std::deque<BrokerRequest> items;
    std::size_t senders = 0;
    bool receiver_gone = false;
    bool closed = false;  // by close_queue
    std::shared_ptr<Waker> waker;  // the receiver's
};

BrokerSender::BrokerSender(std::shared_ptr<BrokerQueueCore> core) : core_(std::move(core)) {
    std::lock_guard lock(core_->mutex);
    ++core_->senders;
}

BrokerSender::BrokerSender(const BrokerSender& other) : core_(other.core_) {
    std::lock_guard lock(core_->mutex);
    ++core_->senders;
}

// A moved-from sender has a null core_ and its destructor returns early, so the count stays one
// per live sender.
BrokerSender::BrokerSender(BrokerSender&& other) noexcept : core_(std::move(other.core_)) {}

BrokerSender::~BrokerSender() {
    if (!core_) return;
    std::shared_ptr<Waker> waker;
    {
        std::lock_guard lock(core_->mutex);
        // Only the sender that brings the count to zero wakes the receiver.
        if (--core_->senders != 0) return;
        waker = core_->waker;
    }
    if (waker) waker->wake();
}

bool BrokerSender::send(BrokerRequest request) {
    std::shared_ptr<Waker> wake;
    {
        std::lock_guard lock(core_->mutex);
        // `request` (and any reply slot in it) goes with this frame.
        if (core_->receiver_gone || core_->closed) return false;
        core_->items.push_back(std::move(request));
        wake = core_->waker;
    }
    // Waking outside the lock keeps a woken receiver from blocking on the still-held mutex.
    if (wake) wake->wake();
    return true;
}

void BrokerSender::close_queue() noexcept {
    std::shared_ptr<Waker> waker;
    {
        std::lock_guard lock(core_->mutex);
        if (core_->closed) return;
        core_->closed = true;
        waker = core_->waker;
    }
    if (waker) waker->wake();
}

BrokerReceiver::BrokerReceiver(std::shared_ptr<BrokerQueueCore> core) : core_(std::move(core)) {}

BrokerReceiver::~BrokerReceiver() {
    if (!core_) return;
    // dropped is declared before the guard, so it is destroyed after the mutex is released.
    std::deque<BrokerRequest> dropped;  // their reply slots close outside the lock
    std::lock_guard lock(core_->mutex);
    core_->receiver_gone = true;
    dropped.swap(core_->items);
    core_->waker.reset();
}

void BrokerReceiver::set_waker(std::shared_ptr<Waker> waker) {
    std::lock_guard lock(core_->mutex);
    core_->waker = std::move(waker);
}

std::optional<BrokerRequest> BrokerReceiver::try_pop() {
    std::lock_guard lock(core_->mutex);
    if (core_->items.empty()) return std::nullopt;
    BrokerRequest out = std::move(core_->items.front());
    core_->items.pop_front();
    return out;
}

bool BrokerReceiver::senders_gone() const {
    std::lock_guard lock(core_->mutex);
    // A closed queue reads as gone even while senders remain.
    return core_->senders == 0 || core_->closed;
}

std::pair<BrokerSender, BrokerReceiver> make_broker_queue() {
    auto core = std::make_shared<BrokerQueueCore>();
    return {BrokerSender(core), BrokerReceiver(core)};
}

}  // namespace kelto::pubsub
