#include "lib/python/interpreter_exit.hpp"

#include <Python.h>

#include <chrono>
#include <cstdio>

#include "lib/kelto.hpp"
#include "lib/python/delivery.hpp"
#include "lib/python/entry.hpp"
#include "lib/python/py_cache.hpp"
#include "runtime/runtime.hpp"

namespace kelto::py {
namespace {

// How long exit waits for the clients' closes: calls in flight are not
// waited for and an embedded server is given 2 s, so this only catches a
// close that hangs.
constexpr std::chrono::seconds kExitCloseLimit{15};

PyObject* exit_hook(PyObject*, PyObject*) {
    return python_entry([] {
        stop_for_exit();
        Py_RETURN_NONE;
    });
}

PyMethodDef g_exit_hook_def = {"_stop_runtime", &exit_hook, METH_NOARGS, nullptr};

}  // namespace

PyObject* make_exit_hook_function() { return PyCFunction_NewEx(&g_exit_hook_def, nullptr, nullptr); }

void stop_for_exit() {
    detail::begin_exit();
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
