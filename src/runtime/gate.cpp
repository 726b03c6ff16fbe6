#include "runtime/gate.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace kelto {
namespace {

// The count of passes out and the shut flag share one word, so that entering
// is one atomic step that either sees the gate shut or is counted by the
// closer: nothing gets in after the closer looked.
constexpr std::uint64_t kShut = std::uint64_t{1} << 63;

// Buffered, so a wake sent before the closer waits is kept. The int is
// unused: Asio 1.22 cannot build void(error_code) alone.
using Wakeup = asio::experimental::concurrent_channel<void(asio::error_code, int)>;

}  // namespace

struct Gate::State {
    std::atomic<std::uint64_t> word{0};
    std::mutex mutex;
    bool released = false;  // shut with no pass out, or abandoned; set once, under the mutex
    std::vector<std::shared_ptr<Wakeup>> closers;

    void leave() noexcept {
        if (word.fetch_sub(1, std::memory_order_acq_rel) - 1 == kShut) release();
    }
    // Wakes every closer, now and later.
    void release() noexcept {
        std::vector<std::shared_ptr<Wakeup>> woken;
        {
            std::lock_guard lock(mutex);
            released = true;
            woken.swap(closers);
        }
        for (auto& w : woken) w->try_send(asio::error_code{}, 0);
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
    auto wakeup = std::make_shared<Wakeup>(co_await asio::this_coro::executor, 1);
    {
        std::lock_guard lock(state_->mutex);
        if (state_->released) co_return;
        state_->closers.push_back(wakeup);
    }
    auto [ec, unused] = co_await wakeup->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    (void)ec;
    (void)unused;
}

void Gate::abandon() noexcept { state_->release(); }

bool Gate::is_shut() const noexcept { return (state_->word.load(std::memory_order_acquire) & kShut) != 0; }

std::size_t Gate::held() const noexcept {
    return static_cast<std::size_t>(state_->word.load(std::memory_order_acquire) & ~kShut);
}

}  // namespace kelto
