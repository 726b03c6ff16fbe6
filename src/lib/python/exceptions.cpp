/*
 * Creates the module's exception classes on first use, one per ExcClass from the kSpecs table, and
 * keeps each for the rest of the process. It also turns an Error into an instance of the class for
 * its kind, with a `retryable` attribute. A caught C++ exception becomes either an OperationFault
 * instance or a raised BindingFault, and a failed allocation becomes MemoryError in both cases.
 */
#include "lib/python/exceptions.hpp"

#include <array>
#include <mutex>
#include <string>

#include "common/caught.hpp"
#include "lib/python/gil.hpp"

namespace kelto::py {
namespace {

// `attribute` is what exception_name returns, `qualified` is the dotted class name, and `doc` may
// be null for no docstring.
struct ExcSpec {
    const char* attribute;
    const char* qualified;
    const char* doc;
};

// One entry per ExcClass, in its order.
constexpr auto kSpecs = std::to_array<ExcSpec>({
    {"KeltoError", "keltolib.KeltoError",
     "Base class for all Kelto errors. Every raised instance carries a `retryable: bool` attribute."},
    {"NotFoundError", "keltolib.NotFoundError", nullptr},
    {"InvalidError", "keltolib.InvalidError", nullptr},
    {"LimitError", "keltolib.LimitError", nullptr},
    {"PreconditionError", "keltolib.PreconditionError", nullptr},
    {"UnavailableError", "keltolib.UnavailableError", nullptr},
    {"ConfigError", "keltolib.ConfigError", nullptr},
    {"BackendError", "keltolib.BackendError", nullptr},
    {"OperationFault", "keltolib.OperationFault", "An operation stopped on an internal fault of the binding."},
    {"BindingFault", "keltolib.BindingFault", "An internal fault of the binding while handling a call."},
});
// A spec row missing or added for the classes up to BindingFault changes the size and fails the
// build.
static_assert(kSpecs.size() == static_cast<std::size_t>(ExcClass::BindingFault) + 1);

// Created once per process, never released: instances may outlive modules.
std::array<PyObject*, kSpecs.size()> g_classes{};
// Each class has its own mutex, so creating one class waits on another only through the KeltoError
// base below.
std::array<std::mutex, kSpecs.size()> g_class_mutexes;

// For example, the text "timeout" becomes "operation aborted on an internal fault: timeout".
constexpr const char* kOperationFaultPrefix = "operation aborted on an internal fault: ";

ExcClass class_for(Error::Kind kind) noexcept {
    switch (kind) {
        case Error::Kind::Config: return ExcClass::ConfigError;
        case Error::Kind::Unavailable: return ExcClass::UnavailableError;
        case Error::Kind::NotFound: return ExcClass::NotFoundError;
        case Error::Kind::Precondition: return ExcClass::PreconditionError;
        case Error::Kind::Limit: return ExcClass::LimitError;
        case Error::Kind::Invalid: return ExcClass::InvalidError;
        case Error::Kind::Backend: return ExcClass::BackendError;
    }
    // Reached only for a value outside the listed kinds, which is treated as a backend error.
    return ExcClass::BackendError;
}

}  // namespace

const char* exception_name(ExcClass which) noexcept { return kSpecs[static_cast<int>(which)].attribute; }

PyObject* exception_class(ExcClass which) {
    const auto index = static_cast<std::size_t>(which);
    // The mutex keeps two threads from both creating the class. LockWithGil drops the interpreter
    // lock while it waits, so the thread creating the class can finish.
    LockWithGil lock(g_class_mutexes[index]);
    if (g_classes[index] != nullptr) return g_classes[index];
    PyObject* base = nullptr;
    switch (which) {
        case ExcClass::KeltoError:
        case ExcClass::OperationFault: base = PyExc_Exception; break;
        // Derived from BaseException so that `except Exception` does not catch a binding fault.
        case ExcClass::BindingFault: base = PyExc_BaseException; break;
        default:
            // Taking KeltoError's mutex inside ours is safe: that one never
            // waits for another class.
            base = exception_class(ExcClass::KeltoError);
            if (base == nullptr) return nullptr;
    }
    const ExcSpec& spec = kSpecs[index];
    PyObject* cls = PyErr_NewExceptionWithDoc(spec.qualified, spec.doc, base, nullptr);
    if (cls == nullptr) {
        // Whatever error the creation set is replaced by a SystemError with a fixed message.
        PyErr_Clear();
        PyErr_SetString(PyExc_SystemError, "Failed to initialize new exception type.");
        return nullptr;
    }
    // The new reference is stored and never released, so the borrowed pointer handed out stays
    // valid.
    g_classes[index] = cls;
    return cls;
}

PyRef to_python_exception(Error error) {
    const std::string text = error.display();
    const bool retryable = error.retryable();
    PyObject* cls = exception_class(class_for(error.kind()));
    if (cls == nullptr) return {};
    // With "replace", invalid UTF-8 bytes in the text become replacement characters instead of
    // making decoding fail.
    PyRef message = PyRef::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
    if (!message) return {};
    PyRef exc = PyRef::steal(PyObject_CallFunctionObjArgs(cls, message.get(), nullptr));
    if (!exc) return {};
    // When the attribute cannot be set, the error is cleared and the instance is still returned
    // without `retryable`.
    if (PyObject_SetAttrString(exc.get(), "retryable", retryable ? Py_True : Py_False) < 0) PyErr_Clear();
    return exc;
}

PyObject* raise_error(Error error) {
    PyRef exc = to_python_exception(std::move(error));
    // When no instance could be made, the exception left by to_python_exception stays set.
    if (exc) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
    return nullptr;
}

PyRef operation_fault(std::string_view what) {
    PyObject* cls = exception_class(ExcClass::OperationFault);
    if (cls == nullptr) return {};
    std::string text = kOperationFaultPrefix;
    // An empty text gives "operation aborted on an internal fault: unknown error".
    text += what.empty() ? std::string_view("unknown error") : what;
    PyRef message = PyRef::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
    if (!message) return {};
    return PyRef::steal(PyObject_CallFunctionObjArgs(cls, message.get(), nullptr));
}

PyRef caught_as_operation_fault() noexcept {
    const Caught c = caught();
    // A failed allocation, or a failed copy of the text below, both end in MemoryError. A null
    // result from operation_fault passes through with its own exception set.
    if (!c.out_of_memory) {
        try {
            return operation_fault(c.what != nullptr ? c.what : "");
        } catch (...) {
            // The text could not be copied: out of memory too.
        }
    }
    PyErr_NoMemory();
    return {};
}

PyObject* raise_binding_fault(std::string_view what) {
    PyObject* cls = exception_class(ExcClass::BindingFault);
    if (cls == nullptr) return nullptr;
    PyRef message = PyRef::steal(PyUnicode_DecodeUTF8(what.data(), static_cast<Py_ssize_t>(what.size()), "replace"));
    // When decoding fails, the decoding error stays set in place of the BindingFault.
    if (message) PyErr_SetObject(cls, message.get());
    return nullptr;
}

PyObject* raise_caught() noexcept {
    const Caught c = caught();
    // PyErr_NoMemory sets MemoryError and returns null.
    if (c.out_of_memory) return PyErr_NoMemory();
    return raise_binding_fault(c.what != nullptr ? c.what : "unknown failure");
}

}  // namespace kelto::py
