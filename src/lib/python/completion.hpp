// One call's node: what travels with a call from its FASTCALL entry to its
// future's completion, whatever road the call takes (docs/ARCHITECTURE.md):
// the future and its loop, the outcome, and what the call holds meanwhile.
#pragma once

#include <Python.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/error.hpp"
#include "lib/python/exceptions.hpp"
#include "lib/python/py_ref.hpp"
#include "runtime/gate.hpp"

namespace asio {
class io_context;
}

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
// until queued, then by the delivery, which destroys it under the
// interpreter lock (it holds the future and the loop).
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

    // build(), where a failure of the conversion itself is the outcome: the
    // pending exception (e.g. MemoryError), taken, or for a conversion that
    // threw, the operation fault it becomes. Null only when not even that
    // exists. Never throws: a conversion's failure fails its own call, never
    // the delivery of the others.
    PyRef outcome(bool& is_exception) noexcept {
        PyRef object;
        try {
            object = build(is_exception);
        } catch (...) {
            PyErr_Clear();
            is_exception = true;
            object = caught_as_operation_fault();
        }
        if (object) return object;
        PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
        PyErr_Fetch(&type, &value, &traceback);
        PyErr_NormalizeException(&type, &value, &traceback);
        PyRef t = PyRef::steal(type), tb = PyRef::steal(traceback);
        is_exception = true;
        return PyRef::steal(value);
    }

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

// The node of an operation giving a Result<T>, and how its value becomes a
// Python object.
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

namespace detail {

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

}  // namespace detail
}  // namespace kelto::py
