#include "pg/watchdog.hpp"

#include <sys/socket.h>

#include "runtime/runtime.hpp"

namespace kelto::pg {

Watchdog::Watchdog() : timer_(Runtime::shared().executor()) {}

std::shared_ptr<Watchdog> Watchdog::create() { return std::shared_ptr<Watchdog>(new Watchdog()); }

void Watchdog::arm(int fd, Clock::time_point deadline, Clock::duration idle_limit) {
    std::lock_guard lock(mutex_);
    fd_ = fd;
    fired_ = false;
    deadline_ = deadline;
    idle_limit_ = idle_limit;
    last_progress_ = Clock::now();
    if (retired_) return;
    // A pending wait that ends no later than this deadline will look again
    // when it fires; only an earlier deadline needs the timer moved.
    if (!waiting_ || timer_.expiry() > deadline) start_wait_locked(deadline);
}

void Watchdog::progress() noexcept {
    std::lock_guard lock(mutex_);
    last_progress_ = Clock::now();
}

bool Watchdog::disarm() noexcept {
    std::lock_guard lock(mutex_);
    fd_ = -1;
    return fired_;
}

void Watchdog::retire() noexcept {
    std::lock_guard lock(mutex_);
    fd_ = -1;
    retired_ = true;
    if (waiting_) timer_.cancel();
}

void Watchdog::start_wait_locked(Clock::time_point when) {
    timer_.expires_at(when);  // cancels a pending wait; its handler sees operation_aborted
    waiting_ = true;
    std::weak_ptr<Watchdog> weak = weak_from_this();
    timer_.async_wait([weak](const asio::error_code& ec) {
        // Moved or retired; someone else waits now. Only the value is read:
        // this may run while the process exits (the shared runtime stops
        // from an exit hook; one abandoned in a forked child never does),
        // when the error category objects may already be destroyed.
        if (ec) return;
        if (auto self = weak.lock()) self->on_timer();
    });
}

void Watchdog::on_timer() {
    std::lock_guard lock(mutex_);
    waiting_ = false;
    if (fd_ < 0 || retired_) return;
    auto due = deadline_;
    if (idle_limit_ != Clock::duration::zero()) due = std::max(due, last_progress_ + idle_limit_);
    if (Clock::now() < due) {
        start_wait_locked(due);
        return;
    }
    fired_ = true;
    // Ends the connection for the process, which is what a connection that
    // stopped answering deserves; the waiter wakes with end-of-file.
    ::shutdown(fd_, SHUT_RDWR);
    fd_ = -1;
}

}  // namespace kelto::pg
