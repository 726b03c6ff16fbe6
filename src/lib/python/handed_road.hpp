// The handed road (spawn_handed), for a store that hands the outcome to a
// sink instead of completing a coroutine of the call's own: a call that
// waits for work already under way costs no runtime thread, and its outcome
// goes to the caller's loop from the thread that has it. Cancelling the
// future does not stop the work (a read serving several callers is not cut
// short for one); the outcome is dropped when it arrives, and, as on the
// other roads, not recorded (Sink::wanted).
#pragma once

#include <Python.h>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "common/error.hpp"
#include "common/sink.hpp"
#include "lib/python/call_future.hpp"
#include "lib/python/call_start.hpp"
#include "lib/python/completion.hpp"
#include "lib/python/delivery.hpp"
#include "lib/python/runtime_road.hpp"
#include "obs/recorder.hpp"
#include "runtime/runtime.hpp"

namespace kelto::py {

namespace detail {

// The sink of a handed call: fills the call's node and queues it for the
// caller's loop. Abandoned undelivered (its work unwound or was never
// started), the call fails with an operation fault; while the interpreter
// exits, the node is left alone instead (see PendingNode). Unwanted once the
// future's done callback noted a cancellation in `cancel` (when it has one).
template <class T, class Convert>
class NodeSink final : public Sink<T> {
public:
    NodeSink(std::unique_ptr<ResultCompletion<T, Convert>> node, std::shared_ptr<const CancelLink> cancel) noexcept
        : raw_(node.get()), pending_(std::move(node)), cancel_(std::move(cancel)) {}
    NodeSink(const NodeSink&) = delete;
    NodeSink& operator=(const NodeSink&) = delete;
    ~NodeSink() override {
        if (delivered_ || exiting()) return;
        raw_->faulted = true;
        raw_->fault = "the operation ended without an outcome";
        try {
            submit(pending_.take());
        } catch (...) {
            // Nothing can carry it: the node stays unreleased (PendingNode).
        }
    }

    void deliver(Result<T> outcome) override {
        raw_->result.emplace(std::move(outcome));
        delivered_ = true;
        submit(pending_.take());
    }

    bool wanted() const noexcept override { return !cancel_ || !cancel_->requested.load(std::memory_order_acquire); }

    Completion& node() noexcept { return *raw_; }

private:
    ResultCompletion<T, Convert>* raw_;
    PendingNode pending_;
    std::shared_ptr<const CancelLink> cancel_;
    bool delivered_ = false;
};

// A handed call's work on the runtime. Like run_operation, it spares
// co_spawn's closing post (a handler queued for nothing) when the work ended
// without suspending: a reply polled for never suspends.
inline asio::awaitable<void> run_handed(asio::awaitable<void> work) {
    co_await std::move(work);
    (co_await context_switched_flag()) = true;
}

}  // namespace detail

// What a call hands a store that answers through a sink: the sink, for the
// work to start on the runtime, if any (see KvStore::get_then).
template <class T>
using HandOff = std::function<std::optional<asio::awaitable<void>>(SinkPtr<T>)>;

// Starts a handed call's work on the runtime. A hand-off may start its work
// itself (and return none), to go on with the call on the caller's thread.
inline void start_handed(asio::awaitable<void> work) {
    detail::start_on_runtime([work = std::move(work)]() mutable {
        asio::co_spawn(Runtime::shared().executor(), detail::run_handed(std::move(work)), asio::detached);
    });
}

// Hands the call to `hand_off`, here on the caller's thread, and returns the
// future (new reference), or null with a Python exception set; the work the
// hand-off returns, if any, is started on the runtime.
template <class T, class Convert>
PyObject* spawn_handed(const HandOff<T>& hand_off, Convert convert, CallHold hold = nullptr) {
    auto node = std::make_unique<ResultCompletion<T, Convert>>(std::move(convert));
    node->hold = std::move(hold);
    // A cancellation matters to the work only where outcomes are recorded: a
    // done callback to note it costs every call, so it is attached only
    // while a recorder listens.
    std::shared_ptr<CancelLink> cancel;
    if (obs::current_recorder()) {
        cancel = detail::prepare_noted(*node);
        if (!cancel) return nullptr;
    } else if (!detail::prepare_unhooked(*node)) {
        return nullptr;
    }
    auto sink = std::make_unique<detail::NodeSink<T, Convert>>(std::move(node), std::move(cancel));
    PyObject* future = sink->node().future.new_ref();
    detail::count_started();
    try {
        if (auto work = hand_off(std::move(sink))) start_handed(std::move(*work));
    } catch (...) {
        // The sink, dropped on the way out, failed the call: its future says so.
    }
    return future;
}

}  // namespace kelto::py
