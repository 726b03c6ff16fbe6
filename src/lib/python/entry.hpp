// The catch at every thread entry and CPython entry of the call road: a C++
// exception, of any type, must not end a pool thread (std::terminate) or
// cross into CPython.
#pragma once

#include <Python.h>

#include <cstdio>

#include "common/caught.hpp"
#include "lib/python/exceptions.hpp"

namespace kelto::py {

// Runs `f` on a thread of ours; what it throws is printed, naming `where`.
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

// Runs `f` for CPython; what it throws is raised as the binding fault.
template <class F>
PyObject* python_entry(F f) noexcept {
    try {
        return f();
    } catch (...) {
        return raise_caught();
    }
}

}  // namespace kelto::py
