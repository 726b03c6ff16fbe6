// The asynchronous call bridge: a method call returns an asyncio future at
// once; its operation runs inline on the caller's loop thread (a store that
// completes without suspending, spawn_inline), as a coroutine on the shared
// runtime without the interpreter lock (spawn_awaitable), or handed to a
// store that answers through a sink (spawn_handed); its outcome comes back
// to the caller's event loop. docs/ARCHITECTURE.md tells the whole road.
//
// Completion path: the finished operation queues its outcome on its loop's
// channel (loop_channel.hpp), and the loop's own thread converts the outcomes
// and completes the futures, one wake-up per burst. Where a loop cannot
// watch a descriptor, or was closed meanwhile, one drain on the blocking pool
// takes the interpreter lock once per batch and hands each loop its share
// with one call_soon_threadsafe. Runtime workers never wait for the
// interpreter lock.
//
// Cancelling the future of a runtime call emits a cancellation signal (on
// the call's strand) bound to the operation, which abandons it at its next
// suspension point; an inline call cancelled before its loop's turn never
// runs; a handed call's work runs on and its outcome is dropped.
#pragma once

#include <Python.h>

#include <asio.hpp>

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/caught.hpp"
#include "common/error.hpp"
#include "common/sink.hpp"
#include "lib/python/exceptions.hpp"
#include "lib/python/py_ref.hpp"
#include "runtime/gate.hpp"
#include "runtime/inline_run.hpp"
#include "runtime/runtime.hpp"

namespace kelto::py {

class LoopChannel;

// What a call holds until its outcome is delivered or dropped: a handle to
// what its operation uses, and for a client's call its pass through the
// client's gate of calls in flight (Kelto::close waits for it). Releasing
// either only frees memory or wakes the closer, so the node may be dropped
// on any thread.
struct CallHold {
    CallHold(std::nullptr_t = nullptr) noexcept {}  // NOLINT: implicit by design
    CallHold(std::shared_ptr<const void> keep) noexcept : keep_alive(std::move(keep)) {}  // NOLINT
    CallHold(std::shared_ptr<const void> keep, Gate::Pass call) noexcept
        : keep_alive(std::move(keep)), pass(std::move(call)) {}

    std::shared_ptr<const void> keep_alive;
    Gate::Pass pass;
};

// One call's outcome on its way back to Python. Owned by the runtime side
// until queued, then by the drain, which destroys it under the interpreter
// lock (it holds the future and the loop).
class Completion {
public:
    virtual ~Completion() = default;
    // Under the interpreter lock: the outcome as a Python object; sets
    // `is_exception` when it is an exception instance. Null with a Python
    // exception set when the object cannot be built.
    virtual PyRef build(bool& is_exception) = 0;
    // Whether the operation is still to run, on the loop's own thread, when
    // the channel takes this node (see spawn_inline).
    virtual bool runs_here() const noexcept { return false; }
    // Runs that operation on the calling thread (the loop's), once. True
    // when its outcome is here to deliver; false when it suspended and goes
    // on on `runtime`: the node is then the operation's, which queues it
    // again when it finishes, and the caller must not touch it.
    virtual bool run_here(asio::io_context& /*runtime*/) { return true; }

    PyRef future;
    PyRef loop;
    // The future's done callback that forwards a cancellation; taken off the
    // future before the outcome is set, so that a completed call schedules
    // no callback of ours.
    PyRef hook;
    bool faulted = false;  // the operation threw instead of returning
    std::string fault;
    // Released with the node, after the operation's frame is gone: a
    // client's close waits until then.
    CallHold hold;
    // The caller's loop's channel; null where the loop cannot take one.
    std::shared_ptr<LoopChannel> channel;
};

template <class T, class Convert>
class ResultCompletion : public Completion {
public:
    explicit ResultCompletion(Convert convert) : convert_(std::move(convert)) {}
    std::optional<Result<T>> result;

    PyRef build(bool& is_exception) override {
        if (faulted || !result) {
            is_exception = true;
            return operation_fault(fault);
        }
        if (!result->has_value()) {
            is_exception = true;
            return to_python_exception(std::move(*result).error());
        }
        return PyRef::steal(convert_(std::move(**result)));
    }

private:
    Convert convert_;
};

// A call whose store completes it without suspending: its operation runs
// on the caller's loop thread when the loop's channel takes the call (see
// spawn_inline).
template <class T, class Convert>
class InlineCompletion final : public ResultCompletion<T, Convert> {
public:
    InlineCompletion(asio::awaitable<Result<T>> op, Convert convert)
        : ResultCompletion<T, Convert>(std::move(convert)), op_(std::move(op)) {}

    bool runs_here() const noexcept override { return op_.has_value(); }
    bool run_here(asio::io_context& runtime) override;

    PyRef build(bool& is_exception) override {
        // Only a loop closed before its channel ran the call builds one unrun.
        if (op_) {
            this->faulted = true;
            this->fault = "the operation never ran: its loop closed first";
        }
        return ResultCompletion<T, Convert>::build(is_exception);
    }

    asio::awaitable<Result<T>> take_op() { return std::move(*op_); }

    InlineHandOver hand_over;

private:
    std::optional<asio::awaitable<Result<T>>> op_;
};

// Everything one call shares between its future's done callback and its
// operation: the strand the operation runs on and the cancellation signal.
// The strand is made by the call's start, on the runtime, so that the
// caller's loop thread does not pay for it.
struct CancelLink {
    explicit CancelLink(asio::io_context& io) : io(io) {}
    asio::io_context& io;
    // Set by the start, which runs before anything that reads it: the
    // cancellation hand-over queues behind the start on the same queue.
    std::optional<asio::strand<asio::io_context::executor_type>> strand;
    asio::cancellation_signal signal;
    // Set before the signal is emitted: calls are started in batches, so a
    // future can be cancelled before its operation exists to hear the signal.
    std::atomic<bool> requested{false};
};

namespace detail {

// Steps of a call that need no template: finds the running loop, creates the
// future with its done callback, builds the runtime on first use. Fills
// `node` and returns the link, or null with a Python exception set.
std::shared_ptr<CancelLink> prepare_call(Completion& node);
// prepare_call without the cancel hook, for a call whose outcome is checked
// against its future's state on delivery instead. False with a Python
// exception set.
bool prepare_unhooked(Completion& node);
// prepare_call for a call run inline on its loop's thread: the running
// loop, its future and its channel, no cancel hook. 1 when prepared; 0
// (nothing set, no exception) when the loop has no channel; -1 with a
// Python exception set.
int prepare_here(Completion& node);
// Queues a call prepared by prepare_here on its channel.
bool push_here(std::unique_ptr<Completion>& node);
// Queues a finished outcome for the drain. Any thread; never blocks on the
// interpreter lock.
void submit(std::unique_ptr<Completion> node);
// The road of outcomes whose loop has no channel (or a closed one).
void submit_fallback(std::unique_ptr<Completion> node);
void count_started() noexcept;
void count_delivered(long long n) noexcept;
// Whether the interpreter is exiting: outcomes are dropped, not delivered.
bool exiting() noexcept;

// A call's first step on the runtime. Calls are handed over in batches: one
// runtime wake-up per burst of calls from a loop, not one per call (waking a
// sleeping worker cost more than the operations themselves).
class Start {
public:
    virtual ~Start() = default;
    virtual void run() = 0;
};

template <class F>
class StartWith final : public Start {
public:
    explicit StartWith(F f) : f_(std::move(f)) {}
    void run() override { f_(); }

private:
    F f_;
};

// Queues a start for the runtime. Any thread; never blocks on the runtime.
void submit_start(std::unique_ptr<Start> start);

// A finished call's node on its way to submit(). Dropped unsubmitted only
// when the runtime is torn down with the call unfinished: the node holds
// Python references that must not be released without the interpreter lock,
// so it is left alone then.
class PendingNode {
public:
    explicit PendingNode(std::unique_ptr<Completion> node) : node_(std::move(node)) {}
    PendingNode(PendingNode&&) noexcept = default;
    PendingNode& operator=(PendingNode&&) noexcept = default;
    ~PendingNode() { (void)node_.release(); }
    std::unique_ptr<Completion> take() noexcept { return std::move(node_); }

private:
    std::unique_ptr<Completion> node_;
};

// The awaitable thread's "resumed elsewhere" flag. co_spawn posts its
// completion handler when the operation never suspended, to keep it from
// running inside the initiating call; ours does nothing, and that post would
// queue one more runtime handler (a wake-up, where the runtime has a worker
// asleep) for every call that never waits (memory stores). A plain function:
// g++ 12 mishandles a temporary made inside a co_await expression.
inline asio::detail::awaitable_thread_has_context_switched context_switched_flag() noexcept { return {}; }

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
    auto start = [link, raw, op = std::move(op), pending = detail::PendingNode(std::move(node))]() mutable {
        // Onto the call's strand first: binding the slot there keeps it apart
        // from a cancellation emitted on the same strand.
        auto strand = link->strand.emplace(asio::make_strand(link->io));
        asio::dispatch(strand, [link = std::move(link), raw, op = std::move(op), pending = std::move(pending)]() mutable {
            asio::co_spawn(*link->strand, detail::run_operation(std::move(pending), raw, link.get(), std::move(op)),
                           asio::bind_cancellation_slot(link->signal.slot(), detail::Finish(link)));
        });
    };
    detail::submit_start(std::make_unique<detail::StartWith<decltype(start)>>(std::move(start)));
    return future;
}

namespace detail {
// A call's operation as run_inline runs it: whoever is last to the hand-over
// delivers. Late (the operation suspended), the node is queued for the loop
// from the thread that finished it, as on the runtime road.
template <class T, class Convert>
asio::awaitable<void> run_inline_op(InlineCompletion<T, Convert>* node, asio::awaitable<Result<T>> op) {
    try {
        node->result.emplace(co_await std::move(op));
    } catch (...) {
        node->faulted = true;
        if (const char* what = caught().what) node->fault = what;
    }
    if (!node->hand_over.finish()) submit(std::unique_ptr<Completion>(node));
}
}  // namespace detail

template <class T, class Convert>
bool InlineCompletion<T, Convert>::run_here(asio::io_context& runtime) {
    if (!op_) return true;
    auto op = std::move(*op_);
    op_.reset();
    return run_inline(runtime, detail::run_inline_op(this, std::move(op)), hand_over);
}

// spawn_awaitable for an operation whose store completes it without
// suspending (Backend::completes_inline): it runs on the caller's loop
// thread, when the loop's channel takes the call, instead of on a runtime
// worker, so it costs no thread hop either way. The future still completes
// on a later turn of the loop; a call cancelled before that turn never runs.
// Where the loop has no channel, it takes the runtime road.
template <class T, class Convert>
PyObject* spawn_inline(asio::awaitable<Result<T>> op, Convert convert, CallHold hold = nullptr) {
    std::unique_ptr<Completion> node = std::make_unique<InlineCompletion<T, Convert>>(std::move(op), convert);
    node->hold = std::move(hold);
    const int prepared = detail::prepare_here(*node);
    if (prepared < 0) return nullptr;
    if (prepared == 0) {
        auto& here = static_cast<InlineCompletion<T, Convert>&>(*node);
        return spawn_awaitable(here.take_op(), std::move(convert), std::move(node->hold));
    }
    PyObject* future = node->future.new_ref();
    if (!detail::push_here(node)) {
        Py_DECREF(future);
        return raise_binding_fault("could not queue the call on its loop");
    }
    detail::count_started();
    return future;
}

namespace detail {

// The sink of a handed call (spawn_handed): fills the call's node and queues
// it for the caller's loop. Abandoned undelivered (its work unwound or was
// never started), the call fails with an operation fault; while the
// interpreter exits, the node is left alone instead (see PendingNode).
template <class T, class Convert>
class NodeSink final : public Sink<T> {
public:
    explicit NodeSink(std::unique_ptr<ResultCompletion<T, Convert>> node) noexcept
        : raw_(node.get()), pending_(std::move(node)) {}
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

    Completion& node() noexcept { return *raw_; }

private:
    ResultCompletion<T, Convert>* raw_;
    PendingNode pending_;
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

// spawn_awaitable for a store that hands the outcome to a sink instead of
// completing a coroutine of the call's own: a call that waits for work
// already under way costs no runtime thread, and its outcome goes to the
// caller's loop from the thread that has it. The hand-off runs here, on the
// caller's thread; the work it returns, if any, is started on the runtime.
// A cancelled future is left alone on delivery (the work runs on: a read
// serving several callers is not cut short for one).
template <class T, class Convert>
PyObject* spawn_handed(const HandOff<T>& hand_off, Convert convert, CallHold hold = nullptr) {
    auto node = std::make_unique<ResultCompletion<T, Convert>>(std::move(convert));
    node->hold = std::move(hold);
    if (!detail::prepare_unhooked(*node)) return nullptr;
    auto sink = std::make_unique<detail::NodeSink<T, Convert>>(std::move(node));
    PyObject* future = sink->node().future.new_ref();
    detail::count_started();
    try {
        if (auto work = hand_off(std::move(sink))) {
            auto start = [work = std::move(*work)]() mutable {
                asio::co_spawn(Runtime::shared().executor(), detail::run_handed(std::move(work)), asio::detached);
            };
            detail::submit_start(std::make_unique<detail::StartWith<decltype(start)>>(std::move(start)));
        }
    } catch (...) {
        // The sink, dropped on the way out, failed the call: its future says so.
    }
    return future;
}

// Where a call's operation runs: on the runtime (`op`); inline on the
// caller's loop thread when `here` (spawn_inline), for a store that
// completes its operations without suspending; or, when `handed` is set,
// handed to a store that answers through a sink (spawn_handed). The method
// tables choose with `on` (method_table.hpp).
template <class T>
struct CallRoad {
    static CallRoad runtime(asio::awaitable<Result<T>> op) { return CallRoad{std::move(op), false, {}}; }
    static CallRoad inline_call(asio::awaitable<Result<T>> op) { return CallRoad{std::move(op), true, {}}; }
    static CallRoad handed_to(HandOff<T> hand_off) { return CallRoad{std::nullopt, false, std::move(hand_off)}; }

    std::optional<asio::awaitable<Result<T>>> op;
    bool here = false;
    HandOff<T> handed;
};

// Calls started and not yet drained (tests, exit).
long long calls_in_flight() noexcept;

// Registered with atexit at import: refuses later calls, closes the clients
// still open (bounded: calls in flight are not waited for) and stops the
// runtime's threads while the interpreter is still whole, so no thread takes
// the interpreter lock during finalisation. Later completions are dropped.
void stop_for_exit();

}  // namespace kelto::py
