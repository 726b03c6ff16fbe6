#include "lib/python/delivery.hpp"

#include <asio/post.hpp>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <vector>

#include "lib/python/entry.hpp"
#include "lib/python/gil.hpp"
#include "lib/python/loop_channel.hpp"
#include "lib/python/py_cache.hpp"
#include "runtime/per_process.hpp"
#include "runtime/runtime.hpp"

namespace kelto::py {
namespace {

// Lives as long as the runtime it is fed from.
struct DeliveryState {
    std::mutex mutex;
    std::vector<Completion*> queue;  // owned; the drain drops their Python references under the interpreter lock
    bool draining = false;
    std::atomic<long long> in_flight{0};
    std::atomic<bool> exiting{false};
    const std::uint64_t generation = fork_generation();
};

// A child of fork() has its own: the parent's queue belongs to threads the
// child does not have.
DeliveryState& state() { return per_process<DeliveryState>(); }

// Prints the pending Python exception once for each of `times` futures.
void print_exception_times(std::size_t times) {
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyRef t = PyRef::steal(type), v = PyRef::steal(value), tb = PyRef::steal(traceback);
    for (std::size_t i = 0; i < times; ++i) {
        PyErr_Restore(t.new_ref(), v.new_ref(), tb.new_ref());
        PyErr_PrintEx(0);
    }
}

// Whether the future is cancelled; a failing check is printed and counts as
// not cancelled.
bool future_cancelled(PyObject* future) {
    PyRef answer = PyRef::steal(PyObject_CallMethodObjArgs(future, cache().s_cancelled, nullptr));
    if (!answer) {
        PyErr_PrintEx(0);
        return false;
    }
    return answer.get() == Py_True;
}

struct LoopBatch {
    PyObject* loop;  // borrowed from the completions of this batch
    PyRef entries;   // list of (future, is_exception, object)
};

// Adds one outcome to its loop's entries. A failure is printed, and the
// outcome is dropped.
void add_entry(std::vector<LoopBatch>& loops, Completion& c) noexcept {
    bool is_exception = false;
    PyRef object = c.outcome(is_exception);
    if (!object) return;
    try {
        PyRef entry = PyRef::steal(PyTuple_Pack(3, c.future.get(), is_exception ? Py_True : Py_False, object.get()));
        LoopBatch* target = nullptr;
        for (auto& lb : loops)
            if (lb.loop == c.loop.get()) target = &lb;
        if (target == nullptr) target = &loops.emplace_back(LoopBatch{c.loop.get(), PyRef::steal(PyList_New(0))});
        if (!entry || !target->entries || PyList_Append(target->entries.get(), entry.get()) < 0) PyErr_PrintEx(0);
    } catch (...) {
        std::fputs("keltolib: an outcome could not be delivered: out of memory\n", stderr);
    }
}

// Converts the outcomes and hands each loop its entries with one
// call_soon_threadsafe. Needs the interpreter lock. Never throws: every
// outcome of the batch is handed on or dropped.
void deliver_locked(const std::vector<Completion*>& batch) noexcept {
    const bool exiting = state().exiting.load();
    std::vector<LoopBatch> loops;
    for (Completion* c : batch)
        if (!exiting && !future_cancelled(c->future.get())) add_entry(loops, *c);
    // Before any hand-off: calling into the loop runs Python code, which may
    // let the loop's thread run (and see the outcomes) before this returns.
    state().in_flight.fetch_sub(static_cast<long long>(batch.size()));
    for (auto& lb : loops) {
        if (!lb.entries) continue;
        PyRef method = PyRef::steal(PyObject_GetAttr(lb.loop, cache().s_call_soon_threadsafe));
        PyRef args = method ? PyRef::steal(PyTuple_Pack(2, cache().o_deliver_batch, lb.entries.get())) : PyRef();
        PyRef done = args ? PyRef::steal(PyObject_Call(method.get(), args.get(), cache().o_context_none)) : PyRef();
        // A closed loop refuses; each of its futures reports it and stays pending.
        if (!done) print_exception_times(static_cast<std::size_t>(PyList_Size(lb.entries.get())));
    }
}

// Converts one drained batch and hands each loop its entries, holding the
// interpreter lock once. The C++ side of the outcomes is released after the
// lock is dropped: it is only memory, but there is no need to hold the lock
// for it.
void deliver(const std::vector<Completion*>& batch) noexcept {
    {
        PoolThreadGil gil;
        deliver_locked(batch);
        for (Completion* c : batch) {
            c->future.reset();
            c->loop.reset();
            c->hook.reset();
        }
    }
    for (Completion* c : batch) delete c;
}

void drain() {
    thread_entry("drain", [] {
        DeliveryState& s = state();
        for (;;) {
            std::vector<Completion*> batch;
            {
                std::lock_guard lock(s.mutex);
                if (s.queue.empty()) {
                    s.draining = false;
                    return;
                }
                batch.swap(s.queue);
            }
            deliver(batch);
        }
    });
}

// On the caller's loop: sets each future's outcome unless it was cancelled
// meanwhile. Failures are printed and do not stop the other entries.
PyObject* deliver_batch(PyObject*, PyObject* entries) {
    const Py_ssize_t n = PyList_Size(entries);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* entry = PyList_GetItem(entries, i);
        PyObject* future = PyTuple_GetItem(entry, 0);
        PyObject* is_exception = PyTuple_GetItem(entry, 1);
        PyObject* object = PyTuple_GetItem(entry, 2);
        if (future_cancelled(future)) continue;
        PyObject* setter = is_exception == Py_True ? cache().s_set_exception : cache().s_set_result;
        PyRef done = PyRef::steal(PyObject_CallMethodObjArgs(future, setter, object, nullptr));
        if (!done) PyErr_PrintEx(0);
    }
    Py_RETURN_NONE;
}

PyMethodDef g_deliver_batch_def = {"_deliver_batch", &deliver_batch, METH_O, nullptr};

}  // namespace

PyObject* make_deliver_batch_function() { return PyCFunction_NewEx(&g_deliver_batch_def, nullptr, nullptr); }

long long calls_in_flight() noexcept { return state().in_flight.load(); }

namespace detail {

void submit(std::unique_ptr<Completion> node) {
    // A handle of our own: once pushed, the node (and its handle) may be
    // gone before push returns.
    if (std::shared_ptr<LoopChannel> channel = node->channel) {
        if (channel->push(node.get())) {
            (void)node.release();
            return;
        }
    }
    submit_fallback(std::move(node));
}

void submit_fallback(std::unique_ptr<Completion> node) {
    DeliveryState& s = state();
    {
        std::lock_guard lock(s.mutex);
        s.queue.push_back(node.get());
        (void)node.release();
        if (s.draining) return;
        s.draining = true;
    }
    try {
        asio::post(Runtime::shared().blocking_pool(), &drain);
    } catch (...) {
        // No drain started: the next outcome starts one.
        std::lock_guard lock(s.mutex);
        s.draining = false;
        throw;
    }
}

void count_started() noexcept { state().in_flight.fetch_add(1); }
void count_delivered(long long n) noexcept { state().in_flight.fetch_sub(n); }
bool exiting() noexcept { return state().exiting.load(); }
void begin_exit() noexcept { state().exiting.store(true); }

}  // namespace detail
}  // namespace kelto::py
