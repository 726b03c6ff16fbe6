#include "runtime/inline_run.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <cstdio>

namespace kelto {
namespace {

std::atomic<long long> g_suspensions{0};
std::atomic<std::uint64_t> g_runs{0};

// The operation, then the check that it ended within its run (on the
// calling thread, before run_inline returned), then the mark that spares
// co_spawn's closing post: its completion handler does nothing, and
// posting it would queue a handler on the runtime (a wake-up of a sleeping
// worker) for every inline call.
asio::awaitable<void> to_the_end(asio::awaitable<void> op, std::uint64_t run) {
    co_await std::move(op);
    if (detail::t_inline_run != run) {
        // A store claimed more than it keeps. Sound, but slower, and the
        // claim is wrong: said every time, it is a fault to fix. Counted
        // last, so that a count seen means its report was written.
        std::fputs("keltolib: an operation said to complete inline suspended; it finished on the runtime\n", stderr);
        g_suspensions.fetch_add(1, std::memory_order_release);
    }
    (co_await asio::detail::awaitable_thread_has_context_switched{}) = true;
}

// Marks the calling thread as inside one run, and restores it on every way
// out of run_inline.
class InlineScope {
public:
    explicit InlineScope(std::uint64_t run) noexcept : outer_(detail::t_inline_run) { detail::t_inline_run = run; }
    ~InlineScope() { detail::t_inline_run = outer_; }
    InlineScope(const InlineScope&) = delete;
    InlineScope& operator=(const InlineScope&) = delete;

private:
    std::uint64_t outer_;
};

}  // namespace

bool run_inline(asio::io_context& io, asio::awaitable<void> op, InlineHandOver& hand_over) {
    const std::uint64_t run = g_runs.fetch_add(1, std::memory_order_relaxed) + 1;
    {
        InlineScope scope(run);
        asio::co_spawn(asio::any_io_executor(InlineFirstExecutor(io)), to_the_end(std::move(op), run), asio::detached);
    }
    return !hand_over.leave();
}

long long inline_suspensions() noexcept { return g_suspensions.load(std::memory_order_acquire); }

}  // namespace kelto
