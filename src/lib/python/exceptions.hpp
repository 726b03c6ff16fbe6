// The exception classes of the module and the conversion of an Error into
// one of them. Everything here needs the interpreter lock.
#pragma once

#include <Python.h>

#include <string_view>

#include "common/error.hpp"
#include "lib/python/py_ref.hpp"

namespace kelto::py {

// Exception classes in the order the module lists them.
enum class ExcClass : int {
    KeltoError = 0,
    NotFoundError,
    InvalidError,
    LimitError,
    PreconditionError,
    UnavailableError,
    ConfigError,
    BackendError,
    // Not module attributes: an operation that aborted on a fault (an
    // Exception outside the KeltoError family), and a fault in the
    // synchronous part of a call (a BaseException, so `except Exception`
    // does not swallow it).
    OperationFault,
    BindingFault,
};
// The module's exception attributes: the classes before the first fault class.
inline constexpr int kPublicExceptionCount = static_cast<int>(ExcClass::OperationFault);

// The attribute name of a public class ("KeltoError", ...).
const char* exception_name(ExcClass which) noexcept;
// The class object (borrowed, lives for the process), created on first use;
// null with an exception set when it cannot be created.
PyObject* exception_class(ExcClass which);

// The exception instance for `error`: class and `retryable` by kind, the
// display text as its only argument. Null with an exception set only when
// even the instance cannot be made.
PyRef to_python_exception(Error error);
// Raises to_python_exception(error); always returns null for `return`.
PyObject* raise_error(Error error);

// An OperationFault instance for a fault met inside an operation.
PyRef operation_fault(std::string_view what);
// Inside a catch block: what the exception being handled makes of its call's
// outcome: an OperationFault with its text; null with MemoryError set for a
// failed allocation, or with the reason set when the instance cannot be
// made. Never throws.
PyRef caught_as_operation_fault() noexcept;
// Raises a BindingFault with `what`; returns null.
PyObject* raise_binding_fault(std::string_view what);
// Inside a catch block at a CPython entry: raises MemoryError for a failed
// allocation, else a BindingFault with the exception's text ("unknown
// failure" when it has none); returns null.
PyObject* raise_caught() noexcept;

}  // namespace kelto::py
