// The waiting half of a long-polling dequeue, shared by both queues: a
// deadline on the process's monotonic clock and a pause that a cancelled
// caller leaves at once.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>

#include "common/duration.hpp"
#include "common/error.hpp"

namespace kelto::queue {

// The poll of one dequeue call: its deadline is fixed at construction.
class PollDeadline {
public:
    // `wait` is shortened to 20 s.
    explicit PollDeadline(Duration wait);

    // How long to pause before the next claim: the shorter of the poll
    // interval and the time left; nullopt once the deadline has passed.
    std::optional<Duration> next_pause() const;

private:
    std::chrono::steady_clock::time_point deadline_;
};

// Pauses for `d` on the caller's executor. Fails with Unavailable "operation
// cancelled" when the caller is cancelled meanwhile, so a dropped dequeue
// stops polling at once and claims nothing more.
asio::awaitable<Status> poll_pause(Duration d);

}  // namespace kelto::queue
