#include "lib/python/loop_channel.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "lib/python/completion.hpp"
#include "lib/python/delivery.hpp"
#include "lib/python/entry.hpp"
#include "lib/python/py_cache.hpp"
#include "lib/python/py_ref.hpp"
#include "runtime/runtime.hpp"

namespace kelto::py {
namespace {

constexpr const char* kCapsuleName = "keltolib.LoopChannel";

PyMethodDef g_reader_def = {"_kelto_completions", nullptr, METH_NOARGS, nullptr};

// The channel of the loop this thread last called from. A weak handle: the
// loop's selector owns the channel, so an expired or closed one means that
// loop is closed or gone (and its address may belong to a new loop by now).
struct LastLoop {
    PyObject* loop = nullptr;
    std::weak_ptr<LoopChannel> channel;
};
thread_local LastLoop t_last;

// Whether a call's outcome must not reach its future: the future is
// cancelled, or asking failed (printed).
bool left_alone(PyObject* future) {
    PyRef answer = PyRef::steal(PyObject_CallMethodObjArgs(future, cache().s_cancelled, nullptr));
    if (!answer) PyErr_PrintEx(0);
    return !answer || answer.get() == Py_True;
}

// Sets the outcome of one finished call on its future, unless the future is
// done already (cancelled meanwhile). `checked`: the call ran here just now,
// its future checked just before. Failures are printed; they do not stop the
// others. Never throws: building the outcome takes what a conversion throws
// as the call's own failure.
void complete(Completion& c, bool checked) noexcept {
    // Our done callback only forwards a cancellation. Taking it off answers
    // whether the future is still pending (a done future has handed its
    // callbacks to the loop already), and a completed call then leaves no
    // callback of ours scheduled on the loop. The outcome of a cancelled call
    // is never built: building may consume what the call took (a pub/sub
    // claim), which must go back instead.
    // A call run inline has no hook: deliver() checked its future just
    // before running it, with nothing in between that could cancel it. A
    // handed call may have none either, nor an inline call that suspended
    // and finished elsewhere: their futures are asked here.
    if (c.hook) {
        PyRef removed = PyRef::steal(
            PyObject_CallMethodObjArgs(c.future.get(), cache().s_remove_done_callback, c.hook.get(), nullptr));
        if (!removed) {
            PyErr_PrintEx(0);
            return;
        }
        if (PyLong_AsLong(removed.get()) == 0) return;
    } else if (!checked && left_alone(c.future.get())) {
        return;
    }
    bool is_exception = false;
    PyRef object = c.outcome(is_exception);
    if (!object) return;
    PyObject* setter = is_exception ? cache().s_set_exception : cache().s_set_result;
    PyRef done = PyRef::steal(PyObject_CallMethodObjArgs(c.future.get(), setter, object.get(), nullptr));
    if (!done) PyErr_PrintEx(0);
}

// Runs an inline call's operation here, to its end: true when its outcome is
// here to deliver, false when it suspended after all and is no longer ours
// (Completion::run_here). An operation that could not even start (its frame
// not made, no runtime) fails its call.
bool run_inline_call(Completion& c, asio::io_context*& runtime) noexcept {
    try {
        if (runtime == nullptr) runtime = &Runtime::shared().io();
        return c.run_here(*runtime);
    } catch (...) {
        c.faulted = true;
        try {
            const char* what = caught().what;
            c.fault = what != nullptr ? what : "the operation could not start";
        } catch (...) {
            // No room for the text: the fault says "unknown error".
        }
        return true;
    }
}

}  // namespace

LoopChannel::~LoopChannel() {
    if (efd_ >= 0) ::close(efd_);
}

std::shared_ptr<LoopChannel> LoopChannel::for_loop(PyObject* loop) {
    if (t_last.loop == loop) {
        // Calls still on their way to a closed loop keep its channel alive:
        // a new loop at the same address must not get it.
        if (auto ch = t_last.channel.lock(); ch && !ch->is_closed()) return ch;
    }
    std::shared_ptr<LoopChannel> ch(new LoopChannel());
    ch->efd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (ch->efd_ < 0) return nullptr;  // no eventfd: the fallback road still works
    auto* held = new std::shared_ptr<LoopChannel>(ch);
    PyRef capsule = PyRef::steal(PyCapsule_New(held, kCapsuleName, &LoopChannel::on_capsule_freed));
    if (!capsule) {
        delete held;
        return nullptr;
    }
    g_reader_def.ml_meth = &LoopChannel::on_readable;
    PyRef reader = PyRef::steal(PyCFunction_New(&g_reader_def, capsule.get()));
    if (!reader) return nullptr;
    PyRef fd = PyRef::steal(PyLong_FromLong(ch->efd_));
    if (!fd) return nullptr;
    PyRef added = PyRef::steal(PyObject_CallMethod(loop, "add_reader", "OO", fd.get(), reader.get()));
    if (!added) {
        // A loop that cannot watch descriptors (NotImplementedError) takes
        // the fallback road; any other failure is the caller's.
        if (!PyErr_ExceptionMatches(PyExc_NotImplementedError)) return nullptr;
        PyErr_Clear();
        ch->close();
        return nullptr;
    }
    t_last.loop = loop;
    t_last.channel = ch;
    return ch;
}

bool LoopChannel::is_closed() const noexcept { return closed_.load(std::memory_order_acquire); }

bool LoopChannel::push(Completion* node) {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        if (closed_.load(std::memory_order_relaxed)) return false;
        queue_.push_back(node);
        wake = !signalled_;
        signalled_ = true;
    }
    if (wake) {
        const std::uint64_t one = 1;
        while (::write(efd_, &one, sizeof one) < 0 && errno == EINTR) {
        }
    }
    return true;
}

PyObject* LoopChannel::on_readable(PyObject* capsule, PyObject*) {
    auto* held = static_cast<std::shared_ptr<LoopChannel>*>(PyCapsule_GetPointer(capsule, kCapsuleName));
    if (held == nullptr) return nullptr;
    std::shared_ptr<LoopChannel> ch = *held;
    return python_entry([&] {
        ch->deliver();
        Py_RETURN_NONE;
    });
}

void LoopChannel::on_capsule_freed(PyObject* capsule) {
    auto* held = static_cast<std::shared_ptr<LoopChannel>*>(PyCapsule_GetPointer(capsule, kCapsuleName));
    if (held == nullptr) {
        PyErr_Clear();
        return;
    }
    (*held)->close();
    delete held;
}

void LoopChannel::deliver() {
    std::uint64_t count = 0;
    (void)!::read(efd_, &count, sizeof count);
    std::vector<Completion*> batch;
    {
        std::lock_guard lock(mutex_);
        batch.swap(queue_);
        signalled_ = false;
    }
    if (batch.empty()) return;
    // Every node leaves here delivered or dropped, and nothing on the way
    // throws: a node left behind would keep its future pending and its
    // call's pass held, so its client's close would wait for ever. Dropping
    // a node only frees memory and hands back its call's pass (Kelto::close
    // does the closing, never this thread).
    const bool exiting = detail::exiting();
    std::size_t gone = 0;
    asio::io_context* runtime = nullptr;
    for (Completion* c : batch) {
        std::unique_ptr<Completion> owned(c);
        if (exiting) continue;
        // An inline call runs here first, to its end; a cancelled one never
        // runs. One that suspends after all comes back through the queue
        // when it finishes.
        const bool here = c->runs_here();
        if (here) {
            if (left_alone(c->future.get())) continue;
            if (!run_inline_call(*c, runtime)) {
                (void)owned.release();
                ++gone;
                continue;
            }
        }
        complete(*c, here);
    }
    detail::count_delivered(static_cast<long long>(batch.size() - gone));
}

void LoopChannel::close() {
    std::vector<Completion*> left;
    {
        std::lock_guard lock(mutex_);
        closed_.store(true, std::memory_order_release);
        left.swap(queue_);
    }
    for (Completion* c : left) detail::submit_fallback(std::unique_ptr<Completion>(c));
}

}  // namespace kelto::py
