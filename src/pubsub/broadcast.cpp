#include "pubsub/broadcast.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/waker.hpp"

namespace kelto::pubsub {

struct BroadcastState {
    explicit BroadcastState(std::size_t cap) : capacity(cap == 0 ? 1 : cap), ring(capacity) {}

    // A payload and the number of receivers that have yet to read it: the
    // last of them lets go of it, so a buffer holds only unread payloads.
    struct Slot {
        std::shared_ptr<const std::string> payload;
        std::size_t unread = 0;
    };

    const std::size_t capacity;
    std::mutex mutex;
    // Payload with sequence number s sits at ring[s % capacity] while head <= s < tail.
    std::vector<Slot> ring;
    std::uint64_t head = 0;
    std::uint64_t tail = 0;
    std::size_t receivers = 0;
    std::uint64_t next_receiver_id = 0;
    bool closed = false;
    // Receivers waiting for a send, by receiver id (an arm replaces the last one).
    std::unordered_map<std::uint64_t, std::shared_ptr<Waker>> waiting;

    // One receiver is done with the payload numbered `seq` (read or skipped
    // it, or left). Returns what to release outside the lock.
    std::shared_ptr<const std::string> done_with(std::uint64_t seq) {
        Slot& slot = ring[seq % capacity];
        if (slot.unread == 0 || --slot.unread != 0) return nullptr;
        return std::move(slot.payload);
    }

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
    std::vector<std::shared_ptr<const std::string>> unread;
    {
        std::lock_guard lock(state_->mutex);
        --state_->receivers;
        for (std::uint64_t seq = std::max(next_, state_->head); seq < state_->tail; ++seq)
            if (auto p = state_->done_with(seq)) unread.push_back(std::move(p));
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
    std::shared_ptr<const std::string> last_reader_of;  // released outside the lock
    {
        std::lock_guard lock(state_->mutex);
        // Fell behind: what was overwritten is skipped without a word.
        if (next_ < state_->head) next_ = state_->head;
        if (next_ < state_->tail) {
            item = state_->ring[next_ % state_->capacity].payload;
            last_reader_of = state_->done_with(next_);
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
        overwritten = std::move(slot.payload);  // unread by someone who fell behind: skipped
        slot.payload = std::move(item);
        slot.unread = state_->receivers;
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

std::size_t BroadcastSender::unread_count() const {
    std::lock_guard lock(state_->mutex);
    std::size_t n = 0;
    for (const auto& slot : state_->ring) n += slot.payload ? 1 : 0;
    return n;
}

}  // namespace kelto::pubsub
