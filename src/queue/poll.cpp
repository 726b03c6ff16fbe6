/*
 * Fixes a dequeue's poll deadline on the steady clock when it is built, hands out pauses no longer
 * than the poll interval until that deadline, and sleeps each pause on the caller's executor,
 * returning Error::cancelled() instead of ok() if the wait is cancelled.
 */
#include "queue/poll.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "queue/queue_rules.hpp"

namespace kelto::queue {

PollDeadline::PollDeadline(Duration wait)
    : deadline_(saturating_add(std::chrono::steady_clock::now(), shorten_wait(wait))) {}

std::optional<Duration> PollDeadline::next_pause() const {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline_) return std::nullopt;
    Duration left = Duration::from_chrono(deadline_ - now);
    // The last pause ends at the deadline, so the final claim is not made late.
    return left < kPollInterval ? left : kPollInterval;
}

asio::awaitable<Status> poll_pause(Duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d.to_chrono());
    auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    // Also checked when the timer fired normally, so a cancellation that lands as it expires still
    // stops polling.
    auto state = co_await asio::this_coro::cancellation_state;
    if (ec || state.cancelled() != asio::cancellation_type::none)
        co_return Error::cancelled();
    co_return ok();
}

}  // namespace kelto::queue
