// The runtime road (spawn_awaitable): the call's operation runs as a
// coroutine on the shared runtime, on a strand of its own and without the
// interpreter lock; its outcome goes back through delivery.hpp. Cancelling
// the future emits a cancellation signal (on the call's strand) bound to the
// operation, which abandons it at its next suspension point; a call
// cancelled before its start never runs.
#pragma once

#include <Python.h>

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "common/caught.hpp"
#include "common/error.hpp"
#include "lib/python/call_start.hpp"
#include "lib/python/completion.hpp"
#include "lib/python/delivery.hpp"

namespace kelto::py {

// Everything one call shares between its future's done callback and its
// operation: the strand the operation runs on and the cancellation signal.
// The strand is made by the call's start, on the runtime, so that the
// caller's loop thread does not pay for it. A handed call's link has no
// runtime: it only notes the request (nothing of the call's own to stop).
struct CancelLink {
    explicit CancelLink(asio::io_context* io = nullptr) : io(io) {}
    asio::io_context* io;
    // Set by the start, which runs before anything that reads it: the
    // cancellation hand-over queues behind the start on the same queue.
    std::optional<asio::strand<asio::io_context::executor_type>> strand;
    asio::cancellation_signal signal;
    // Set before the signal is emitted: calls are started in batches, so a
    // future can be cancelled before its operation exists to hear the signal.
    std::atomic<bool> requested{false};
};

namespace detail {

// prepare_unhooked, plus the future's done callback that forwards a
// cancellation. Returns the link, or null with a Python exception set.
std::shared_ptr<CancelLink> prepare_call(Completion& node);
// The same for a handed call: the done callback only notes a cancellation
// in the link.
std::shared_ptr<CancelLink> prepare_noted(Completion& node);

// Runs one call and hands its outcome on from the thread that finished it,
// inside the operation: handing it to co_spawn's completion handler instead
// would cost one more queued handler (a wake-up, where the runtime has a
// worker asleep) before the caller's loop hears of the outcome.
template <class T, class Convert>
asio::awaitable<void> run_operation(PendingNode pending, ResultCompletion<T, Convert>* node,
                                    const CancelLink* link, asio::awaitable<Result<T>> op) {
    try {
        // Cancellation ends operations through their own checks and failed
        // waits, not through exceptions thrown at every later co_await.
        co_await asio::this_coro::throw_if_cancelled(false);
        // On the strand the cancellation is emitted on, so either the request
        // is visible here or its signal reaches the operation's first
        // suspension. A call cancelled before this never runs at all.
        if (!link->requested.load()) node->result.emplace(co_await std::move(op));
    } catch (...) {
        node->faulted = true;
        if (const char* what = caught().what) node->fault = what;
    }
    // The operation's frame is gone by now (with whatever handles it held):
    // the call's pass, in the node, goes back only after its work is done.
    submit(pending.take());
    (co_await context_switched_flag()) = true;
}

// The co_spawn completion handler: keeps the signal alive while the
// operation runs. The outcome went on from inside the operation.
class Finish {
public:
    explicit Finish(std::shared_ptr<CancelLink> link) : link_(std::move(link)) {}
    void operator()(std::exception_ptr) {}

private:
    std::shared_ptr<CancelLink> link_;
};

}  // namespace detail

// Starts `op` for the calling Python code and returns its future (new
// reference), or null with a Python exception set when nothing was started.
// `convert` turns the value into a new Python object under the interpreter
// lock (null with an exception set on failure). `hold` is kept until the
// outcome is delivered or dropped (see Completion). Needs the interpreter lock.
template <class T, class Convert>
PyObject* spawn_awaitable(asio::awaitable<Result<T>> op, Convert convert, CallHold hold = nullptr) {
    auto node = std::make_unique<ResultCompletion<T, Convert>>(std::move(convert));
    node->hold = std::move(hold);
    std::shared_ptr<CancelLink> link = detail::prepare_call(*node);
    if (!link) return nullptr;
    PyObject* future = node->future.new_ref();
    auto* raw = node.get();
    detail::count_started();
    detail::start_on_runtime([link, raw, op = std::move(op), pending = detail::PendingNode(std::move(node))]() mutable {
        // Onto the call's strand first: binding the slot there keeps it apart
        // from a cancellation emitted on the same strand.
        auto strand = link->strand.emplace(asio::make_strand(*link->io));
        asio::dispatch(strand, [link = std::move(link), raw, op = std::move(op), pending = std::move(pending)]() mutable {
            asio::co_spawn(*link->strand, detail::run_operation(std::move(pending), raw, link.get(), std::move(op)),
                           asio::bind_cancellation_slot(link->signal.slot(), detail::Finish(link)));
        });
    });
    return future;
}

}  // namespace kelto::py
