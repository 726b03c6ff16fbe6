// Interned strings and cached objects of the binding, generated from one list
// so that creation and release cannot drift apart. Process-wide: built by the
// first module execution and kept for the life of the process.
#pragma once

#include <Python.h>

namespace kelto::py {

// X(member, "text")
#define KELTO_PY_STRINGS(X)                        \
    X(s_add_done_callback, "add_done_callback")    \
    X(s_add_note, "add_note")                      \
    X(s_all, "__all__")                            \
    X(s_call_soon_threadsafe, "call_soon_threadsafe") \
    X(s_cancelled, "cancelled")                    \
    X(s_context, "context")                        \
    X(s_create_future, "create_future")            \
    X(s_module, "__module__")                      \
    X(s_qualname, "__qualname__")                  \
    X(s_register, "register")                      \
    X(s_remove_done_callback, "remove_done_callback") \
    X(s_retryable, "retryable")                    \
    X(s_set_exception, "set_exception")            \
    X(s_set_result, "set_result")

// X(member, expression producing a new reference or null with an exception set)
#define KELTO_PY_OBJECTS(X)                                        \
    X(o_empty_tuple, PyTuple_New(0))                               \
    X(o_get_running_loop, import_attribute("asyncio", "get_running_loop")) \
    X(o_atexit_register, import_attribute("atexit", "register"))   \
    X(o_deliver_batch, make_deliver_batch_function())              \
    X(o_exit_hook, make_exit_hook_function())                      \
    X(o_context_none, make_context_none_kwargs())

struct PyCache {
#define KELTO_DECLARE(name, init) PyObject* name = nullptr;
    KELTO_PY_STRINGS(KELTO_DECLARE)
    KELTO_PY_OBJECTS(KELTO_DECLARE)
#undef KELTO_DECLARE
};

// Builds the table once per process; later calls return at once. Needs the
// interpreter lock. Fails (-1, exception set) leaving nothing half-built.
int init_cache();
// The table; valid after a successful init_cache(). Thread-safe to read.
const PyCache& cache() noexcept;

// Factories named in the list above (defined next to what they serve).
PyObject* import_attribute(const char* module, const char* name);
PyObject* make_deliver_batch_function();
PyObject* make_exit_hook_function();
PyObject* make_context_none_kwargs();

}  // namespace kelto::py
