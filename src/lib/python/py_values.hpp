// Plain C++ values to new Python objects. Each returns a new reference, or
// null with an exception set. Need the interpreter lock.
#pragma once

#include <Python.h>

#include <chrono>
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

// A point in time as Python sees it: milliseconds since the epoch, the
// fraction kept; 0 for a time before the epoch.
inline double epoch_ms(std::chrono::system_clock::time_point t) {
    const auto since = t.time_since_epoch();
    if (since.count() < 0) return 0;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
    return (static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9) * 1000.0;
}

template <class T>
PyObject* to_py(const std::optional<T>& value) {
    if (!value) Py_RETURN_NONE;
    return to_py(*value);
}

// A new list of convert(item) for each item (convert may move from a
// non-const item).
template <class Items, class Convert>
PyObject* to_py_list(Items& items, Convert convert) {
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < items.size(); ++i) {
        PyObject* item = convert(items[i]);
        if (item == nullptr) return nullptr;  // the half-filled list owns its items
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
}

inline PyObject* to_py(const std::vector<std::string>& texts) {
    return to_py_list(texts, [](const std::string& t) { return to_py_str(t); });
}

}  // namespace kelto::py
