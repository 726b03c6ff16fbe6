#include "lib/python/runtime_road.hpp"

#include <asio/post.hpp>

#include "lib/python/call_future.hpp"
#include "lib/python/entry.hpp"
#include "lib/python/py_cache.hpp"
#include "lib/python/types.hpp"
#include "runtime/runtime.hpp"

namespace kelto::py {
namespace {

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
        if (link->io == nullptr) Py_RETURN_NONE;  // a handed call: noted, nothing to stop
        return python_entry([&link] {
            detail::start_on_runtime([link] {
                if (link->strand)
                    asio::post(*link->strand, [link] { link->signal.emit(asio::cancellation_type::terminal); });
            });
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

PyType_Spec* cancel_hook_spec() { return &g_hook_spec; }

namespace detail {

namespace {

// Attaches the done callback that tells `link` of a cancellation.
std::shared_ptr<CancelLink> hook_future(Completion& node, std::shared_ptr<CancelLink> link) {
    PyRef hook = PyRef::steal(new_instance(ClassId::CancelHook, HookPayload(link)));
    if (!hook) return nullptr;
    PyRef added =
        PyRef::steal(PyObject_CallMethodObjArgs(node.future.get(), cache().s_add_done_callback, hook.get(), nullptr));
    if (!added) return nullptr;
    node.hook = std::move(hook);
    return link;
}

}  // namespace

std::shared_ptr<CancelLink> prepare_call(Completion& node) {
    if (!prepare_unhooked(node)) return nullptr;
    return hook_future(node, std::make_shared<CancelLink>(&Runtime::shared().io()));
}

std::shared_ptr<CancelLink> prepare_noted(Completion& node) {
    if (!prepare_unhooked(node)) return nullptr;
    return hook_future(node, std::make_shared<CancelLink>());
}

}  // namespace detail
}  // namespace kelto::py
