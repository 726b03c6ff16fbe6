// Move-only owner of one strong reference to a Python object. Every
// Py_DECREF of the binding goes through here. Must be created, reset and
// destroyed only while the interpreter lock is held.
#pragma once

#include <Python.h>

#include <utility>

namespace kelto::py {

class PyRef {
public:
    PyRef() noexcept = default;
    // Takes over a new reference (may be null, e.g. a failed C-API call).
    static PyRef steal(PyObject* obj) noexcept { return PyRef(obj); }
    // Adds a reference to a borrowed object.
    static PyRef borrow(PyObject* obj) noexcept {
        Py_XINCREF(obj);
        return PyRef(obj);
    }

    PyRef(const PyRef&) = delete;
    PyRef& operator=(const PyRef&) = delete;
    PyRef(PyRef&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
    PyRef& operator=(PyRef&& other) noexcept {
        if (this != &other) reset(std::exchange(other.obj_, nullptr));
        return *this;
    }
    ~PyRef() { Py_XDECREF(obj_); }

    PyObject* get() const noexcept { return obj_; }
    explicit operator bool() const noexcept { return obj_ != nullptr; }
    // Hands the reference to the caller (e.g. as a function's return value).
    [[nodiscard]] PyObject* release() noexcept { return std::exchange(obj_, nullptr); }
    // A new reference for the caller while this one keeps its own.
    PyObject* new_ref() const noexcept {
        Py_XINCREF(obj_);
        return obj_;
    }
    void reset(PyObject* replacement = nullptr) noexcept {
        PyObject* old = std::exchange(obj_, replacement);
        Py_XDECREF(old);
    }

private:
    explicit PyRef(PyObject* obj) noexcept : obj_(obj) {}
    PyObject* obj_ = nullptr;
};

}  // namespace kelto::py
