// A deadline on a connection's network waits. A silent (frozen, not closed)
// connection never wakes its waiter; when the deadline passes, the watchdog
// shuts the socket down, which wakes the wait with end-of-file, and reports
// that it did so. The timer runs on the shared runtime and only ever calls
// shutdown(2), so it is safe whatever thread or executor the waiter uses.
//
// It is lazy: arming a deadline later than the one the timer already waits
// for costs a lock and no timer operation; the timer, when it fires early,
// waits again for what is left. A busy connection wakes it about once per
// limit, not once per statement.
#pragma once

#include <asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <mutex>

namespace kelto::pg {

class Watchdog : public std::enable_shared_from_this<Watchdog> {
public:
    using Clock = std::chrono::steady_clock;

    static std::shared_ptr<Watchdog> create();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    // Watches `fd` (a socket that stays open until disarm) until `deadline`;
    // with a non-zero `idle_limit` the deadline moves on to the last
    // progress() plus that limit. Thread-safe.
    void arm(int fd, Clock::time_point deadline, Clock::duration idle_limit = Clock::duration::zero());
    // Data arrived: the wait is alive. Thread-safe.
    void progress() noexcept;
    // Stops watching; true when the deadline passed and the socket was shut
    // down. Thread-safe.
    bool disarm() noexcept;
    // Cancels the timer for good (the connection is going away). Thread-safe.
    void retire() noexcept;

private:
    Watchdog();
    void start_wait_locked(Clock::time_point when);
    void on_timer();

    std::mutex mutex_;
    asio::steady_timer timer_;
    bool waiting_ = false;  // a wait is pending on timer_
    bool retired_ = false;
    int fd_ = -1;           // armed while >= 0
    bool fired_ = false;
    Clock::time_point deadline_;
    Clock::duration idle_limit_{};
    Clock::time_point last_progress_;
};

// Disarms on scope exit (a coroutine frame abandoned mid-wait included).
class WatchdogArm {
public:
    WatchdogArm(Watchdog* dog, int fd, Watchdog::Clock::time_point deadline,
                Watchdog::Clock::duration idle_limit = Watchdog::Clock::duration::zero())
        : dog_(dog) {
        if (dog_) dog_->arm(fd, deadline, idle_limit);
    }
    ~WatchdogArm() { disarm(); }
    WatchdogArm(const WatchdogArm&) = delete;
    WatchdogArm& operator=(const WatchdogArm&) = delete;
    // Whether the deadline passed; idempotent.
    bool disarm() noexcept {
        if (dog_) fired_ = dog_->disarm();
        dog_ = nullptr;
        return fired_;
    }
    void progress() noexcept {
        if (dog_) dog_->progress();
    }

private:
    Watchdog* dog_;
    bool fired_ = false;
};

}  // namespace kelto::pg
