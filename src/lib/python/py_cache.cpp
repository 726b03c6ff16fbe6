/*
 * Builds the process-wide table of interned strings and cached objects once, holding a mutex taken
 * together with the interpreter lock, and serves it read-only afterwards. init_cache fills a local
 * table entry by entry from the two generated lists and publishes it only after every entry
 * succeeded; on the first failure clear releases whatever was already built. cache() is meant to
 * be read only after init_cache returned 0.
 */
#include "lib/python/py_cache.hpp"

#include <mutex>

#include "lib/python/gil.hpp"
#include "lib/python/py_ref.hpp"

namespace kelto::py {
namespace {

PyCache g_cache;  // written once under g_cache_mutex, then read-only
bool g_cache_ready = false;
std::mutex g_cache_mutex;

// Each entry is nulled and its reference, if any, dropped by a temporary PyRef.
void clear(PyCache& c) {
#define KELTO_CLEAR(name, init) PyRef::steal(std::exchange(c.name, nullptr));
    KELTO_PY_STRINGS(KELTO_CLEAR)
    KELTO_PY_OBJECTS(KELTO_CLEAR)
#undef KELTO_CLEAR
}

}  // namespace

// Returns a new reference to the attribute; the module's own reference is dropped.
PyObject* import_attribute(const char* module, const char* name) {
    PyRef mod = PyRef::steal(PyImport_ImportModule(module));
    if (!mod) return nullptr;
    return PyObject_GetAttrString(mod.get(), name);
}

PyObject* make_context_none_kwargs() {
    PyRef kwargs = PyRef::steal(PyDict_New());
    if (!kwargs || PyDict_SetItemString(kwargs.get(), "context", Py_None) < 0) return nullptr;
    return kwargs.release();
}

int init_cache() {
    LockWithGil lock(g_cache_mutex);
    if (g_cache_ready) return 0;
    PyCache fresh;
#define KELTO_INIT_STRING(name, text)                      \
    if (!(fresh.name = PyUnicode_InternFromString(text))) { \
        clear(fresh);                                      \
        return -1;                                         \
    }
#define KELTO_INIT_OBJECT(name, expr) \
    if (!(fresh.name = (expr))) {     \
        clear(fresh);                 \
        return -1;                    \
    }
    KELTO_PY_STRINGS(KELTO_INIT_STRING)
    KELTO_PY_OBJECTS(KELTO_INIT_OBJECT)
#undef KELTO_INIT_STRING
#undef KELTO_INIT_OBJECT
    g_cache = fresh;
    g_cache_ready = true;
    return 0;
}

const PyCache& cache() noexcept { return g_cache; }

}  // namespace kelto::py
