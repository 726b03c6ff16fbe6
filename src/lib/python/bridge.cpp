#include "lib/python/bridge.hpp"

#include <atomic>
#include <chrono>
#include <thread>
#include <cstdio>
#include <exception>
#include <mutex>
#include <vector>

#include "common/caught.hpp"
#include "lib/kelto.hpp"
#include "lib/python/gil.hpp"
#include "lib/python/loop_channel.hpp"
#include "lib/python/py_cache.hpp"
#include "lib/python/types.hpp"
#include "runtime/per_process.hpp"
#include "runtime/spin_gate.hpp"

namespace kelto::py {
namespace {

// How long exit waits for the clients' closes: calls in flight are not
// waited for and an embedded server is given 2 s, so this only catches a
// close that hangs.
constexpr std::chrono::seconds kExitCloseLimit{15};

// Process-wide bridge state: lives as long as the runtime it feeds.
struct BridgeState {
    std::mutex mutex;
    std::vector<Completion*> queue;  // owned; the drain drops their Python references under the interpreter lock
    bool draining = false;
    std::mutex start_mutex;
    std::vector<std::unique_ptr<detail::Start>> starts;  // calls not yet handed to the runtime
    bool starting = false;  // a worker owns the start queue: it will take what is pushed
    std::atomic<long long> in_flight{0};
    std::atomic<bool> exiting{false};
    const std::uint64_t generation = fork_generation();
};

// A child of fork() has its own: the parent's queues belong to threads the
// child does not have.
BridgeState& state() { return per_process<BridgeState>(); }

Runtime* shared_runtime() {
    try {
        return &Runtime::shared();
    } catch (...) {
        const Caught c = caught();
        if (c.what != nullptr) raise_binding_fault(std::string("could not start the runtime: ") + c.what);
        else raise_binding_fault("could not start the runtime");
    }
    return nullptr;
}

// Every thread entry and CPython entry of the bridge runs through this: a
// C++ exception must not end a pool thread (std::terminate) or cross into
// CPython. It is printed; the Python side sees the binding fault where it
// can (`python_entry`).
template <class F>
void thread_entry(const char* where, F f) noexcept {
    try {
        f();
    } catch (...) {
        const Caught c = caught();
        if (c.what != nullptr) std::fprintf(stderr, "keltolib: %s failed: %s\n", where, c.what);
        else std::fprintf(stderr, "keltolib: %s failed\n", where);
    }
}

template <class F>
PyObject* python_entry(F f) noexcept {
    try {
        return f();
    } catch (...) {
        return raise_caught();
    }
}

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

// Converts the outcomes and hands each loop its entries with one
// call_soon_threadsafe. Needs the interpreter lock.
void deliver_locked(std::vector<std::unique_ptr<Completion>>& owned) {
    const bool exiting = state().exiting.load();
    std::vector<LoopBatch> loops;
    for (auto& c : owned) {
        if (exiting || future_cancelled(c->future.get())) continue;
        bool is_exception = false;
        PyRef object = c->build(is_exception);
        if (!object) {
            // The conversion's own failure (e.g. MemoryError) is the outcome.
            PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
            PyErr_Fetch(&type, &value, &traceback);
            PyErr_NormalizeException(&type, &value, &traceback);
            PyRef t = PyRef::steal(type), tb = PyRef::steal(traceback);
            object = PyRef::steal(value);
            is_exception = true;
            if (!object) continue;
        }
        PyRef entry = PyRef::steal(
            PyTuple_Pack(3, c->future.get(), is_exception ? Py_True : Py_False, object.get()));
        LoopBatch* target = nullptr;
        for (auto& lb : loops)
            if (lb.loop == c->loop.get()) target = &lb;
        if (target == nullptr) {
            target = &loops.emplace_back(LoopBatch{c->loop.get(), PyRef::steal(PyList_New(0))});
        }
        if (!entry || !target->entries || PyList_Append(target->entries.get(), entry.get()) < 0) PyErr_PrintEx(0);
    }
    // Before any hand-off: calling into the loop runs Python code, which may
    // let the loop's thread run (and see the outcomes) before this returns.
    state().in_flight.fetch_sub(static_cast<long long>(owned.size()));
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
void deliver(std::vector<Completion*>& batch) {
    std::vector<std::unique_ptr<Completion>> owned;
    owned.reserve(batch.size());
    for (Completion* c : batch) owned.emplace_back(c);
    {
        PoolThreadGil gil;
        deliver_locked(owned);
        for (auto& c : owned) {
            c->future.reset();
            c->loop.reset();
            c->hook.reset();
        }
    }
    owned.clear();
}

void drain() {
    thread_entry("drain", [] {
        BridgeState& s = state();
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

// On a runtime worker: starts every queued call. Operations that never wait
// run to completion right here. The worker polls a little before it sleeps
// (Runtime), so a loop that awaits one call at a time finds it awake for the
// next.
void run_starts() {
    thread_entry("run starts", [] {
        BridgeState& s = state();
        for (;;) {
            std::vector<std::unique_ptr<detail::Start>> batch;
            {
                std::lock_guard lock(s.start_mutex);
                if (s.starts.empty()) {
                    s.starting = false;
                    return;
                }
                batch.swap(s.starts);
            }
            // A start still waiting in the batch keeps the one running from
            // spinning on its reply (SpinGate).
            for (auto& start : batch) {
                SpinGate::process().taken();
                start->run();
            }
            batch.clear();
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

PyObject* exit_hook(PyObject*, PyObject*) {
    return python_entry([] {
        stop_for_exit();
        Py_RETURN_NONE;
    });
}

PyMethodDef g_exit_hook_def = {"_stop_runtime", &exit_hook, METH_NOARGS, nullptr};

// The done callback of each future: cancels the operation when the future
// was cancelled.
using HookPayload = std::shared_ptr<CancelLink>;

PyObject* cancel_hook_call(PyObject* self, PyObject* args, PyObject*) {
    PyObject* future = nullptr;
    if (!PyArg_UnpackTuple(args, "CancelHook", 1, 1, &future)) return nullptr;
    PyRef answer = PyRef::steal(PyObject_CallMethodObjArgs(future, cache().s_cancelled, nullptr));
    if (!answer) return nullptr;
    if (answer.get() == Py_True) {
        HookPayload link = payload<HookPayload>(self);
        // Seen by an operation that has not taken its first step yet; one
        // that has is reached through the signal, on its own strand. Queued
        // behind the call's start, which made that strand.
        link->requested.store(true);
        return python_entry([&link] {
            auto emit = [link] {
                if (link->strand)
                    asio::post(*link->strand, [link] { link->signal.emit(asio::cancellation_type::terminal); });
            };
            detail::submit_start(std::make_unique<detail::StartWith<decltype(emit)>>(std::move(emit)));
            Py_RETURN_NONE;
        });
    }
    Py_RETURN_NONE;
}

PyType_Slot g_hook_slots[] = {{Py_tp_call, reinterpret_cast<void*>(&cancel_hook_call)},
                              {Py_tp_dealloc, reinterpret_cast<void*>(&instance_dealloc<HookPayload>)},
                              {Py_tp_new, reinterpret_cast<void*>(&refuse_new)},
                              {0, nullptr}};
PyType_Spec g_hook_spec = {"keltolib._CancelHook", static_cast<int>(sizeof(Instance<HookPayload>)), 0,
                           Py_TPFLAGS_DEFAULT, g_hook_slots};

}  // namespace

PyObject* make_deliver_batch_function() { return PyCFunction_NewEx(&g_deliver_batch_def, nullptr, nullptr); }
PyObject* make_exit_hook_function() { return PyCFunction_NewEx(&g_exit_hook_def, nullptr, nullptr); }
PyType_Spec* cancel_hook_spec() { return &g_hook_spec; }

namespace detail {

bool prepare_unhooked(Completion& node) {
    // The runtime is stopping or stopped: a future made now would never complete.
    // (After a fork, this also gives the child its own bridge state first.)
    if (state().exiting.load()) {
        raise_binding_fault("keltolib cannot start a call: the interpreter is exiting");
        return false;
    }
    PyRef loop = PyRef::steal(PyObject_CallNoArgs(cache().o_get_running_loop));
    if (!loop) return false;
    PyRef future = PyRef::steal(PyObject_CallMethodObjArgs(loop.get(), cache().s_create_future, nullptr));
    if (!future) return false;
    if (shared_runtime() == nullptr) return false;
    node.channel = LoopChannel::for_loop(loop.get());
    if (!node.channel && PyErr_Occurred()) return false;
    node.future = std::move(future);
    node.loop = std::move(loop);
    return true;
}

std::shared_ptr<CancelLink> prepare_call(Completion& node) {
    if (!prepare_unhooked(node)) return nullptr;
    auto link = std::make_shared<CancelLink>(Runtime::shared().io());
    PyRef hook = PyRef::steal(new_instance(ClassId::CancelHook, HookPayload(link)));
    if (!hook) return nullptr;
    PyRef added =
        PyRef::steal(PyObject_CallMethodObjArgs(node.future.get(), cache().s_add_done_callback, hook.get(), nullptr));
    if (!added) return nullptr;
    node.hook = std::move(hook);
    return link;
}

int prepare_here(Completion& node) {
    if (state().exiting.load()) {
        raise_binding_fault("keltolib cannot start a call: the interpreter is exiting");
        return -1;
    }
    PyRef loop = PyRef::steal(PyObject_CallNoArgs(cache().o_get_running_loop));
    if (!loop) return -1;
    // Built now, not on the loop's turn that runs the call: an operation
    // that suspends after all goes on there.
    if (shared_runtime() == nullptr) return -1;
    std::shared_ptr<LoopChannel> channel = LoopChannel::for_loop(loop.get());
    if (!channel) return PyErr_Occurred() ? -1 : 0;
    PyRef future = PyRef::steal(PyObject_CallMethodObjArgs(loop.get(), cache().s_create_future, nullptr));
    if (!future) return -1;
    node.channel = std::move(channel);
    node.future = std::move(future);
    node.loop = std::move(loop);
    return 1;
}

bool push_here(std::unique_ptr<Completion>& node) {
    std::shared_ptr<LoopChannel> channel = node->channel;
    if (!channel->push(node.get())) return false;
    (void)node.release();
    return true;
}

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
    BridgeState& s = state();
    {
        std::lock_guard lock(s.mutex);
        s.queue.push_back(node.release());
        if (s.draining) return;
        s.draining = true;
    }
    asio::post(Runtime::shared().blocking_pool(), &drain);
}

void count_started() noexcept { state().in_flight.fetch_add(1); }
void count_delivered(long long n) noexcept { state().in_flight.fetch_sub(n); }
bool exiting() noexcept { return state().exiting.load(); }

void submit_start(std::unique_ptr<Start> start) {
    BridgeState& s = state();
    SpinGate::process().queued();
    {
        std::lock_guard lock(s.start_mutex);
        s.starts.push_back(std::move(start));
        if (s.starting) return;
        s.starting = true;
    }
    asio::post(Runtime::shared().executor(), &run_starts);
}

}  // namespace detail

long long calls_in_flight() noexcept { return state().in_flight.load(); }

void stop_for_exit() {
    BridgeState& s = state();
    s.exiting.store(true);
    // Without the interpreter lock: a drain in progress may need it to finish.
    Py_BEGIN_ALLOW_THREADS
    // Clients still referenced at exit (globals, calls in flight) and closes
    // still under way end while the runtime runs: pools, listeners and
    // embedded servers are closed, not left to the process's end.
    if (!Kelto::close_all_for_exit(kExitCloseLimit))
        std::fprintf(stderr, "keltolib: a client was still closing at exit\n");
    Runtime::shutdown_shared();
    Py_END_ALLOW_THREADS
}

}  // namespace kelto::py
