// The module entry point and its execution slot: registers the classes and
// the exception classes, and arranges for the runtime to stop at exit.
#include <Python.h>

#include <atomic>

#include "lib/python/exceptions.hpp"
#include "lib/python/py_cache.hpp"
#include "lib/python/py_ref.hpp"
#include "lib/python/types.hpp"

namespace kelto::py {

#ifdef KELTO_PY_TESTING
// Defined in testing.cpp, which only the test build of the module links:
// the hidden `_testing` namespace.
PyObject* make_testing_module();
#endif

namespace {

std::atomic<bool> g_exit_hook_registered{false};

// Appends `name` to __all__ (created when missing), then sets the attribute.
int add_name(PyObject* module, const char* name, PyObject* value) {
    PyRef all = PyRef::steal(PyObject_GetAttr(module, cache().s_all));
    if (!all) {
        PyErr_Clear();
        all = PyRef::steal(PyList_New(0));
        if (!all || PyObject_SetAttr(module, cache().s_all, all.get()) < 0) return -1;
    }
    PyRef text = PyRef::steal(PyUnicode_FromString(name));
    if (!text || !PyList_Check(all.get()) || PyList_Append(all.get(), text.get()) < 0) {
        PyErr_Clear();
        PyErr_SetString(PyExc_SystemError, "could not append __name__ to __all__");
        return -1;
    }
    return PyModule_AddObjectRef(module, name, value);
}

// Completions taking the interpreter lock while it finalises would abort the
// process: stop the runtime's threads first, from atexit.
int register_exit_hook() {
    if (g_exit_hook_registered.exchange(true)) return 0;
    PyRef done = PyRef::steal(PyObject_CallFunctionObjArgs(cache().o_atexit_register, cache().o_exit_hook, nullptr));
    if (!done) {
        g_exit_hook_registered.store(false);
        return -1;
    }
    return 0;
}

int keltolib_exec(PyObject* module) {
    if (!PyModule_Check(module)) {
        PyErr_SetString(PyExc_TypeError, "keltolib_exec expects a module");
        return -1;
    }
    if (init_cache() < 0) return -1;
    for (int i = 0; i < kModuleClassCount; ++i) {
        const auto id = static_cast<ClassId>(i);
        PyTypeObject* type = class_type(id);
        if (type == nullptr || add_name(module, class_name(id), reinterpret_cast<PyObject*>(type)) < 0) return -1;
    }
    for (int i = 0; i < kPublicExceptionCount; ++i) {
        const auto which = static_cast<ExcClass>(i);
        PyObject* cls = exception_class(which);
        if (cls == nullptr || add_name(module, exception_name(which), cls) < 0) return -1;
    }
    if (register_exit_hook() < 0) return -1;
#ifdef KELTO_PY_TESTING
    PyRef testing = PyRef::steal(make_testing_module());
    if (!testing || PyModule_AddObjectRef(module, "_testing", testing.get()) < 0) return -1;
#endif
    return 0;
}

PyModuleDef_Slot g_slots[] = {{Py_mod_exec, reinterpret_cast<void*>(&keltolib_exec)}, {0, nullptr}};

PyModuleDef g_module = {PyModuleDef_HEAD_INIT, "keltolib", "", 0, nullptr, g_slots, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace kelto::py

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_keltolib() {
    return PyModuleDef_Init(&kelto::py::g_module);
}
