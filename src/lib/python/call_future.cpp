#include "lib/python/call_future.hpp"

#include <string>

#include "common/caught.hpp"
#include "lib/python/delivery.hpp"
#include "lib/python/exceptions.hpp"
#include "lib/python/loop_channel.hpp"
#include "lib/python/py_cache.hpp"
#include "runtime/runtime.hpp"

namespace kelto::py::detail {
namespace {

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

}  // namespace

bool prepare_unhooked(Completion& node) {
    // The runtime is stopping or stopped: a future made now would never complete.
    // (After a fork, this also gives the child its own delivery state first.)
    if (exiting()) {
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

int prepare_here(Completion& node) {
    if (exiting()) {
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

}  // namespace kelto::py::detail
