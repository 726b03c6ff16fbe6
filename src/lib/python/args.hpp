// The binding's own argument handling: binding positional and keyword
// arguments to a method's parameters, and the conversions of single
// arguments. Everything here needs the interpreter lock; failures leave a
// Python exception set and return false.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kelto::py {

// A method's parameters: all positional-or-keyword, the first `required`
// of them mandatory.
struct Signature {
    const char* display;  // "KeltoClient.kv_get()"
    std::span<const char* const> params;
    std::size_t required;
};

inline constexpr std::size_t kMaxParams = 8;

// The bound arguments (borrowed references; null where not given).
struct BoundArgs {
    PyObject* slot[kMaxParams] = {};
    PyObject* operator[](std::size_t i) const noexcept { return slot[i]; }
    // Given and not None.
    bool present(std::size_t i) const noexcept { return slot[i] != nullptr && slot[i] != Py_None; }
};

// Binds a vectorcall-style argument list (METH_FASTCALL | METH_KEYWORDS).
// TypeError for too many positional arguments, an unknown or repeated
// keyword, or a missing required argument.
bool bind_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    BoundArgs& out);

// Adds the note "while processing '<param>'" to the exception being raised;
// when that fails the exception is kept without it. Returns false.
bool note_parameter(const char* param);

// Conversions. Each raises its own TypeError/OverflowError; the caller adds
// the parameter note (see convert() below).
bool to_text(PyObject* obj, std::string& out);                             // str
bool to_optional_text(PyObject* obj, std::optional<std::string>& out);     // None or str
bool to_byte_string(PyObject* obj, std::string& out);                      // bytes-like or ints 0..255
bool to_seconds(PyObject* obj, double& out);                               // anything float() takes
bool to_optional_seconds(PyObject* obj, std::optional<double>& out);       // None or float()
bool to_optional_flag(PyObject* obj, std::optional<bool>& out);            // None or bool
bool to_i64(PyObject* obj, std::int64_t& out);                             // int within i64
bool to_u32(PyObject* obj, std::uint32_t& out);                            // int within u32
bool to_text_list(PyObject* obj, std::vector<std::string>& out);           // sequence of str, not a str

// Runs one conversion and names the parameter on failure.
template <class Conv, class T>
bool convert(Conv conv, PyObject* obj, T& out, const char* param) {
    return conv(obj, out) || note_parameter(param);
}

}  // namespace kelto::py
