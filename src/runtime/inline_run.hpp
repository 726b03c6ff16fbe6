// Running an operation on the calling thread, for operations whose store
// says they complete without suspending (Backend::completes_inline).
//
// Such a claim is a promise nothing in the type system checks. So the
// operation runs on an executor that runs its work right here while the
// caller is inside run_inline, and hands it to a runtime otherwise: an
// operation that does suspend after all resumes on that runtime's threads
// and finishes there, never on a thread that has moved on; the caller
// learns of it at once (run_inline returns false), and the operation is
// reported when it ends. The hand-over point decides who delivers the
// outcome, so it is delivered once, by whoever is last to get there.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/execution.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace kelto {

namespace detail {
// The run_inline the calling thread is inside of: its number, unique in the
// process; 0 outside any.
inline thread_local std::uint64_t t_inline_run = 0;
}  // namespace detail

// An executor that runs what it is given on the calling thread while that
// thread is inside run_inline (unless the caller asked for a handler that
// never blocks, as post does), and on `io` otherwise. Its context is `io`:
// timers and sockets an operation makes from it live on `io`'s reactor.
class InlineFirstExecutor {
public:
    explicit InlineFirstExecutor(asio::io_context& io) noexcept : io_(&io) {}

    asio::io_context& query(asio::execution::context_t) const noexcept { return *io_; }
    static constexpr asio::execution::mapping_t query(asio::execution::mapping_t) noexcept {
        return asio::execution::mapping.thread;
    }
    asio::execution::blocking_t query(asio::execution::blocking_t) const noexcept {
        return never_ ? asio::execution::blocking_t(asio::execution::blocking.never)
                      : asio::execution::blocking_t(asio::execution::blocking.possibly);
    }
    InlineFirstExecutor require(asio::execution::blocking_t::never_t) const noexcept {
        InlineFirstExecutor copy = *this;
        copy.never_ = true;
        return copy;
    }
    InlineFirstExecutor require(asio::execution::blocking_t::possibly_t) const noexcept {
        InlineFirstExecutor copy = *this;
        copy.never_ = false;
        return copy;
    }

    template <class F>
    void execute(F&& f) const {
        if (never_) {
            asio::execution::execute(asio::require(io_->get_executor(), asio::execution::blocking.never),
                                     std::forward<F>(f));
        } else if (detail::t_inline_run != 0) {
            std::decay_t<F> here(std::forward<F>(f));
            here();
        } else {
            asio::execution::execute(io_->get_executor(), std::forward<F>(f));
        }
    }

    bool operator==(const InlineFirstExecutor&) const noexcept = default;

private:
    asio::io_context* io_;
    bool never_ = false;
};

// Decides who delivers an operation's outcome when run_inline started it:
// the caller, if the operation finished before run_inline returned, else the
// operation itself, from the thread it finished on. One per run; lives as
// long as the outcome it guards (the caller keeps it beside the outcome).
class InlineHandOver {
public:
    // By the operation, after storing its outcome: true when run_inline's
    // caller takes the outcome (nothing more to do), false when the caller
    // has gone and the operation must deliver it itself. Once this returns
    // true, the operation must not touch what the caller owns.
    bool finish() noexcept { return advance(kFinished); }

private:
    friend bool run_inline(asio::io_context& io, asio::awaitable<void> op, InlineHandOver& hand_over);
    // By run_inline when the operation's first run has returned: true when
    // the operation has not finished (it suspended, and will deliver).
    bool leave() noexcept { return advance(kLeft); }
    bool advance(std::uint8_t to) noexcept {
        std::uint8_t expected = kRunning;
        return phase_.compare_exchange_strong(expected, to, std::memory_order_acq_rel);
    }

    static constexpr std::uint8_t kRunning = 0;
    static constexpr std::uint8_t kFinished = 1;
    static constexpr std::uint8_t kLeft = 2;
    std::atomic<std::uint8_t> phase_{kRunning};
};

// Runs `op` on the calling thread until it ends or first suspends. `op`
// stores its outcome and then calls hand_over.finish(), delivering the
// outcome itself when that returns false. Returns true when the outcome is
// the caller's to deliver (`op` has finished, here or, quick enough,
// elsewhere). False means `op` suspended and has yet to finish: it goes on
// on `io`'s threads. Either way an `op` that suspended is counted and
// reported on stderr when it ends: its store's claim is at fault. `op` must
// not throw.
bool run_inline(asio::io_context& io, asio::awaitable<void> op, InlineHandOver& hand_over);

// How many operations started by run_inline suspended, since the process
// began (counted when each ends).
long long inline_suspensions() noexcept;

}  // namespace kelto
