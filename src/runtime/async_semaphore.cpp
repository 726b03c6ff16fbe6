#include "runtime/async_semaphore.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <optional>

#include "runtime/waker.hpp"

namespace kelto {

std::string describe_error(AcquireFailure failure) {
    switch (failure) {
        case AcquireFailure::Cancelled: return "cancelled while waiting";
        case AcquireFailure::TimedOut: return "timed out while waiting";
        case AcquireFailure::Closed: return "closed";
    }
    return "unknown";
}

// One parked acquire(). The waker only wakes it; `outcome` (under the
// semaphore's mutex) says what it was given. A fresh waker per waiter, as a
// cancelled wait leaves one unusable.
struct AsyncSemaphore::Waiter {
    explicit Waiter(const asio::any_io_executor& ex) : wake(ex) {}
    Waker wake;
    enum class Outcome : std::uint8_t { Waiting, Granted, Closed } outcome = Outcome::Waiting;
    std::list<std::shared_ptr<Waiter>>::iterator pos;
};

// Settles a parked waiter on every way out of acquire(): the normal one
// (settle()), an exception, or a frame destroyed while suspended. A waiter
// still in line leaves it; a permit granted to a waiter that will not take
// it goes on to the next.
struct AsyncSemaphore::Parked {
    AsyncSemaphore& sem;
    std::shared_ptr<Waiter> waiter;

    Parked(AsyncSemaphore& s, std::shared_ptr<Waiter> w) : sem(s), waiter(std::move(w)) {}
    Parked(const Parked&) = delete;
    Parked& operator=(const Parked&) = delete;
    ~Parked() {
        if (waiter) (void)leave(true);
    }

    // `woken`: the wait ended by a wake (a grant, the close or the
    // deadline), not by cancellation.
    Result<Permit, AcquireFailure> settle(bool woken) { return leave(!woken); }

private:
    Result<Permit, AcquireFailure> leave(bool cancelled) noexcept {
        Permit granted;  // released after the lock, when it is not kept
        Result<Permit, AcquireFailure> out = AcquireFailure::Cancelled;
        {
            std::lock_guard lock(sem.mutex_);
            switch (waiter->outcome) {
                case Waiter::Outcome::Granted:
                    if (cancelled) granted = Permit(&sem);
                    else out = Permit(&sem);
                    break;
                case Waiter::Outcome::Closed: out = AcquireFailure::Closed; break;
                case Waiter::Outcome::Waiting:
                    sem.waiters_.erase(waiter->pos);
                    if (!cancelled) out = AcquireFailure::TimedOut;
                    break;
            }
            waiter.reset();
        }
        return out;
    }
};

void AsyncSemaphore::Permit::release() noexcept {
    if (auto* sem = std::exchange(sem_, nullptr)) sem->release_one();
}

AsyncSemaphore::Wakeups::~Wakeups() {
    // May find a receive already cancelled; the waiter's outcome is what counts.
    for (auto& w : woken_) w->wake.wake();
}

AsyncSemaphore::AsyncSemaphore(std::size_t permits)
    : capacity_(permits), free_(static_cast<std::ptrdiff_t>(permits)) {}

AsyncSemaphore::~AsyncSemaphore() = default;

AsyncSemaphore::Permit AsyncSemaphore::try_acquire() noexcept {
    std::lock_guard lock(mutex_);
    if (closed_ || free_ <= 0 || !waiters_.empty()) return Permit();
    --free_;
    return Permit(this);
}

asio::awaitable<Result<AsyncSemaphore::Permit, AcquireFailure>> AsyncSemaphore::acquire(Clock::time_point deadline) {
    auto executor = co_await asio::this_coro::executor;
    auto cancel = co_await asio::this_coro::cancellation_state;
    std::shared_ptr<Waiter> waiter;
    {
        std::lock_guard lock(mutex_);
        if (closed_) co_return AcquireFailure::Closed;
        if (free_ > 0 && waiters_.empty()) {
            --free_;
            co_return Permit(this);
        }
        // A cancellation emitted before the receive below is installed would
        // never reach it: the wait could only end at the deadline.
        if (cancel.cancelled() != asio::cancellation_type::none) co_return AcquireFailure::Cancelled;
        waiter = std::make_shared<Waiter>(executor);
        waiter->pos = waiters_.insert(waiters_.end(), waiter);
    }
    Parked parked(*this, waiter);
    // The timer wakes the waiter too; whichever comes first wakes it, and
    // the outcome decides (still waiting once woken: timed out). No parallel group: it would
    // cost allocations on every wait.
    std::optional<asio::steady_timer> timer;
    if (deadline != Clock::time_point::max()) {
        timer.emplace(executor, deadline);
        timer->async_wait([weak = std::weak_ptr<Waiter>(waiter)](const asio::error_code& ec) {
            if (ec) return;
            if (auto w = weak.lock()) w->wake.wake();
        });
    }
    const bool woken = co_await waiter->wake.wait();
    co_return parked.settle(woken);
}

// Hands free permits to the first in line while both last.
void AsyncSemaphore::grant_locked(std::vector<std::shared_ptr<Waiter>>& woken) {
    while (free_ > 0 && !waiters_.empty()) {
        --free_;
        auto w = std::move(waiters_.front());
        waiters_.pop_front();
        w->outcome = Waiter::Outcome::Granted;
        woken.push_back(std::move(w));
    }
}

void AsyncSemaphore::release_one() noexcept {
    std::shared_ptr<Waiter> next;
    {
        std::lock_guard lock(mutex_);
        if (free_ < 0 || waiters_.empty()) {
            ++free_;  // back to the count, or towards a shrink still owed
            return;
        }
        // Straight to the first in line: a newcomer cannot overtake it.
        next = std::move(waiters_.front());
        waiters_.pop_front();
        next->outcome = Waiter::Outcome::Granted;
    }
    next->wake.wake();
}

void AsyncSemaphore::resize(std::size_t permits, Wakeups& wakeups) noexcept {
    std::lock_guard lock(mutex_);
    free_ += static_cast<std::ptrdiff_t>(permits) - static_cast<std::ptrdiff_t>(capacity_);
    capacity_ = permits;
    if (!closed_) grant_locked(wakeups.woken_);
}

void AsyncSemaphore::resize(std::size_t permits) noexcept {
    Wakeups wakeups;
    resize(permits, wakeups);
}

void AsyncSemaphore::close() noexcept {
    std::list<std::shared_ptr<Waiter>> waiters;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        closed_ = true;
        waiters.swap(waiters_);
        for (auto& w : waiters) w->outcome = Waiter::Outcome::Closed;
    }
    for (auto& w : waiters) w->wake.wake();
}

std::size_t AsyncSemaphore::capacity() const {
    std::lock_guard lock(mutex_);
    return capacity_;
}

std::size_t AsyncSemaphore::available() const {
    std::lock_guard lock(mutex_);
    return free_ > 0 ? static_cast<std::size_t>(free_) : 0;
}

std::size_t AsyncSemaphore::waiting() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
}

}  // namespace kelto
