#include "pubsub/broadcast.hpp"

#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pubsub/waker.hpp"

namespace kelto::pubsub {

struct BroadcastState {
    explicit BroadcastState(std::size_t cap) : capacity(cap == 0 ? 1 : cap), ring(capacity) {}

    const std::size_t capacity;
    std::mutex mutex;
    // Payload with sequence number s sits at ring[s % capacity] while head <= s < tail.
    std::vector<std::shared_ptr<const std::string>> ring;
    std::uint64_t head = 0;
    std::uint64_t tail = 0;
    std::size_t receivers = 0;
    std::uint64_t next_receiver_id = 0;
    bool closed = false;
    // Receivers waiting for a send, by receiver id (an arm replaces the last one).
    std::unordered_map<std::uint64_t, std::shared_ptr<Waker>> waiting;

    std::vector<std::shared_ptr<Waker>> take_waiting() {
        std::vector<std::shared_ptr<Waker>> out;
        out.reserve(waiting.size());
        for (auto& [id, w] : waiting) out.push_back(std::move(w));
        waiting.clear();
        return out;
    }
};

namespace {

void wake_all(const std::vector<std::shared_ptr<Waker>>& wakers) noexcept {
    for (const auto& w : wakers) w->wake();
}

}  // namespace

// ---- receiver ----

BroadcastReceiver::BroadcastReceiver(std::shared_ptr<BroadcastState> state, std::uint64_t id,
                                     std::uint64_t next) noexcept
    : state_(std::move(state)), id_(id), next_(next) {}

BroadcastReceiver::BroadcastReceiver(BroadcastReceiver&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_), next_(other.next_) {}

BroadcastReceiver& BroadcastReceiver::operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
        detach();
        state_ = std::move(other.state_);
        id_ = other.id_;
        next_ = other.next_;
    }
    return *this;
}

BroadcastReceiver::~BroadcastReceiver() { detach(); }

void BroadcastReceiver::detach() noexcept {
    if (!state_) return;
    std::shared_ptr<Waker> dropped;  // released outside the lock
    {
        std::lock_guard lock(state_->mutex);
        --state_->receivers;
        auto it = state_->waiting.find(id_);
        if (it != state_->waiting.end()) {
            dropped = std::move(it->second);
            state_->waiting.erase(it);
        }
    }
    state_.reset();
}

BroadcastReceiver::Polled BroadcastReceiver::poll() {
    Polled out;
    if (!state_) {
        out.state = State::Ended;
        return out;
    }
    std::shared_ptr<const std::string> item;
    {
        std::lock_guard lock(state_->mutex);
        // Fell behind: what was overwritten is skipped without a word.
        if (next_ < state_->head) next_ = state_->head;
        if (next_ < state_->tail) {
            item = state_->ring[next_ % state_->capacity];
            ++next_;
        } else if (state_->closed) {
            out.state = State::Ended;
            return out;
        } else {
            return out;
        }
    }
    out.state = State::Item;
    out.payload = *item;  // copied outside the lock
    return out;
}

void BroadcastReceiver::arm(std::shared_ptr<Waker> waker) {
    if (!state_) {
        waker->wake();
        return;
    }
    {
        std::lock_guard lock(state_->mutex);
        if (next_ >= state_->tail && !state_->closed) {
            state_->waiting[id_] = std::move(waker);
            return;
        }
    }
    waker->wake();
}

// ---- sender ----

BroadcastSender::BroadcastSender(std::size_t capacity) : state_(std::make_shared<BroadcastState>(capacity)) {}

BroadcastSender& BroadcastSender::operator=(BroadcastSender&& other) noexcept {
    if (this != &other) {
        close();
        state_ = std::move(other.state_);
    }
    return *this;
}

BroadcastSender::~BroadcastSender() { close(); }

void BroadcastSender::close() noexcept {
    if (!state_) return;
    std::vector<std::shared_ptr<Waker>> wake;
    {
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
        wake = state_->take_waiting();
    }
    wake_all(wake);
    state_.reset();
}

bool BroadcastSender::send(std::string payload) {
    auto item = std::make_shared<const std::string>(std::move(payload));
    std::vector<std::shared_ptr<Waker>> wake;
    std::shared_ptr<const std::string> overwritten;  // released outside the lock
    {
        std::lock_guard lock(state_->mutex);
        if (state_->receivers == 0) return false;
        auto& slot = state_->ring[state_->tail % state_->capacity];
        overwritten = std::move(slot);
        slot = std::move(item);
        ++state_->tail;
        if (state_->tail - state_->head > state_->capacity) ++state_->head;
        wake = state_->take_waiting();
    }
    wake_all(wake);
    return true;
}

BroadcastReceiver BroadcastSender::subscribe() {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    return BroadcastReceiver(state_, state_->next_receiver_id++, state_->tail);
}

std::size_t BroadcastSender::receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
}

}  // namespace kelto::pubsub
