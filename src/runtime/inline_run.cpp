#include "runtime/inline_run.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <cstdio>

namespace kelto {
namespace {

std::atomic<long long> g_suspensions{0};

// The operation, then the mark that spares co_spawn's closing post: its
// completion handler does nothing, and posting it would queue a handler on
// the runtime (a wake-up of a sleeping worker) for every inline call.
asio::awaitable<void> to_the_end(asio::awaitable<void> op) {
    co_await std::move(op);
    (co_await asio::detail::awaitable_thread_has_context_switched{}) = true;
}

// Restores the caller's flag on every way out of run_inline.
class InlineScope {
public:
    InlineScope() noexcept : outer_(detail::t_running_inline) { detail::t_running_inline = true; }
    ~InlineScope() { detail::t_running_inline = outer_; }
    InlineScope(const InlineScope&) = delete;
    InlineScope& operator=(const InlineScope&) = delete;

private:
    bool outer_;
};

}  // namespace

bool run_inline(asio::io_context& io, asio::awaitable<void> op, InlineHandOver& hand_over) {
    {
        InlineScope scope;
        asio::co_spawn(asio::any_io_executor(InlineFirstExecutor(io)), to_the_end(std::move(op)), asio::detached);
    }
    if (!hand_over.leave()) return true;
    // A store claimed more than it keeps. Sound either way, but slower, and
    // the claim is wrong: say so every time, it is a fault to fix.
    g_suspensions.fetch_add(1, std::memory_order_relaxed);
    std::fputs("keltolib: an operation said to complete inline suspended; it finishes on the runtime\n", stderr);
    return false;
}

long long inline_suspensions() noexcept { return g_suspensions.load(std::memory_order_relaxed); }

}  // namespace kelto
