#include "runtime/gate.hpp"

#include <asio/this_coro.hpp>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "runtime/waker.hpp"

namespace kelto {
namespace {

// The count of passes out and the shut flag share one word, so that entering
// is one atomic step that either sees the gate shut or is counted by the
// closer: nothing gets in after the closer looked.
constexpr std::uint64_t kShut = std::uint64_t{1} << 63;

}  // namespace

struct Gate::State {
    std::atomic<std::uint64_t> word{0};
    std::mutex mutex;
    bool released = false;  // shut with no pass out, or abandoned; set once, under the mutex
    std::vector<std::shared_ptr<Waker>> closers;  // a wake sent before a closer waits is kept

    void leave() noexcept {
        if (word.fetch_sub(1, std::memory_order_acq_rel) - 1 == kShut) release();
    }
    // Wakes every closer, now and later.
    void release() noexcept {
        std::vector<std::shared_ptr<Waker>> woken;
        {
            std::lock_guard lock(mutex);
            released = true;
            woken.swap(closers);
        }
        for (auto& w : woken) w->wake();
    }
};

Gate::Pass& Gate::Pass::operator=(Pass&& other) noexcept {
    if (this != &other) {
        reset();
        state_ = std::move(other.state_);
    }
    return *this;
}

void Gate::Pass::reset() noexcept {
    if (auto state = std::move(state_)) state->leave();
}

Gate::Gate() : state_(std::make_shared<State>()) {}

Gate::Pass Gate::enter() noexcept {
    if (state_->word.fetch_add(1, std::memory_order_acq_rel) & kShut) {
        state_->leave();
        return Pass();
    }
    return Pass(state_);
}

void Gate::shut() noexcept {
    if (state_->word.fetch_or(kShut, std::memory_order_acq_rel) == 0) state_->release();
}

asio::awaitable<void> Gate::close() {
    shut();
    auto wakeup = std::make_shared<Waker>(co_await asio::this_coro::executor);
    {
        std::lock_guard lock(state_->mutex);
        if (state_->released) co_return;
        state_->closers.push_back(wakeup);
    }
    (void)co_await wakeup->wait();  // released, or the wait was cancelled: either way it ends
}

void Gate::abandon() noexcept { state_->release(); }

bool Gate::is_shut() const noexcept { return (state_->word.load(std::memory_order_acquire) & kShut) != 0; }

std::size_t Gate::held() const noexcept {
    return static_cast<std::size_t>(state_->word.load(std::memory_order_acquire) & ~kShut);
}

}  // namespace kelto
