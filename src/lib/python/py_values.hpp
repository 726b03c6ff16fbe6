// Plain C++ values to new Python objects. Each returns a new reference, or
// null with an exception set. Need the interpreter lock.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/python/py_ref.hpp"

namespace kelto::py {

// Text that should be UTF-8; invalid sequences become U+FFFD.
inline PyObject* to_py_str(std::string_view text) {
    return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}
inline PyObject* to_py_bytes(std::string_view bytes) {
    return PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
}
inline PyObject* to_py(const std::string& text) { return to_py_str(text); }
inline PyObject* to_py(bool value) { return PyBool_FromLong(value ? 1 : 0); }
inline PyObject* to_py(std::uint32_t value) { return PyLong_FromUnsignedLong(value); }
inline PyObject* to_py(std::uint64_t value) { return PyLong_FromUnsignedLongLong(value); }
inline PyObject* to_py(std::int64_t value) { return PyLong_FromLongLong(value); }
inline PyObject* to_py(double value) { return PyFloat_FromDouble(value); }

template <class T>
PyObject* to_py(const std::optional<T>& value) {
    if (!value) Py_RETURN_NONE;
    return to_py(*value);
}

inline PyObject* to_py(const std::vector<std::string>& texts) {
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(texts.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        PyObject* item = to_py_str(texts[i]);
        if (item == nullptr) return nullptr;  // the half-filled list owns its items
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
}

}  // namespace kelto::py
