// Small helpers around the interpreter lock.
#pragma once

#include <Python.h>

#include <mutex>

namespace kelto::py {

// Locks `m` from a thread that holds the interpreter lock. When the mutex is
// busy the interpreter lock is released while waiting, so the holder (which
// may need the interpreter lock to finish) can make progress.
class LockWithGil {
public:
    explicit LockWithGil(std::mutex& m) : m_(m) {
        if (!m_.try_lock()) {
            Py_BEGIN_ALLOW_THREADS
            m_.lock();
            Py_END_ALLOW_THREADS
        }
    }
    ~LockWithGil() { m_.unlock(); }
    LockWithGil(const LockWithGil&) = delete;
    LockWithGil& operator=(const LockWithGil&) = delete;

private:
    std::mutex& m_;
};

// Holds the interpreter lock from any thread for one scope.
class GilGuard {
public:
    GilGuard() : state_(PyGILState_Ensure()) {}
    ~GilGuard() { PyGILState_Release(state_); }
    GilGuard(const GilGuard&) = delete;
    GilGuard& operator=(const GilGuard&) = delete;

private:
    PyGILState_STATE state_;
};

// Holds the interpreter lock from a runtime-owned thread that takes it again
// and again (the completion drain). The thread keeps its Python thread state
// between uses instead of creating and deleting one each time; runtime
// threads are joined at exit, before the interpreter finalises.
class PoolThreadGil {
public:
    PoolThreadGil() {
        thread_local bool primed = false;
        if (!primed) {
            primed = true;
            PyGILState_Ensure();  // never released: keeps this thread's state
            PyEval_SaveThread();
        }
        state_ = PyGILState_Ensure();
    }
    ~PoolThreadGil() { PyGILState_Release(state_); }
    PoolThreadGil(const PoolThreadGil&) = delete;
    PoolThreadGil& operator=(const PoolThreadGil&) = delete;

private:
    PyGILState_STATE state_;
};

}  // namespace kelto::py
