/*
 * Turns the Python arguments of a fast-call method into C++ values. bind_arguments first places
 * positional and keyword arguments into one BoundArgs slot per parameter and raises the arity
 * errors. Each to_* conversion then checks one slot's type and range, and convert() hands any
 * failure to note_parameter, which adds the parameter name to the pending exception. Conversions
 * that allocate run inside guarded, so a C++ exception turns into a Python one. The public
 * functions report failure by returning false with a Python exception set, which lets callers
 * chain them with || and &&.
 */
#include "lib/python/args.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <string_view>

#include "blob/blob_rules.hpp"
#include "common/caught.hpp"
#include "kv/kv_rules.hpp"
#include "lib/python/py_cache.hpp"
#include "lib/python/py_ref.hpp"

namespace kelto::py {
namespace {

// The name is copied into the returned std::string while `name` still owns the UTF-8 buffer. If
// either lookup fails, the error is cleared and "<unknown>" is used, so building a TypeError
// message never replaces that TypeError with another exception.
std::string type_name(PyObject* obj) {
    PyRef name = PyRef::steal(PyType_GetName(Py_TYPE(obj)));
    if (name) {
        const char* text = PyUnicode_AsUTF8AndSize(name.get(), nullptr);
        if (text != nullptr) return text;
    }
    PyErr_Clear();
    return "<unknown>";
}

// None gets its own wording because it is reported by value, not by type name. Always returns
// false, so callers can write `return type_error_expected(...)`.
bool type_error_expected(PyObject* obj, const char* expected) {
    if (obj == Py_None) {
        PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%s'", expected);
    } else {
        const std::string actual = type_name(obj);
        PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of '%s'", actual.c_str(), expected);
    }
    return false;
}

// The longest value any method stores (a blob body). A sequence of ints
// reporting more items is refused before any is read: its length is only
// what it says, and reading 10**12 items one by one never ends.
constexpr std::size_t kLongestByteString =
    std::max<std::size_t>(kv::kMaxValueBytes, static_cast<std::size_t>(kBlobMaxObjectBytes));

// A conversion body: a C++ failure inside it (memory, above all) becomes a
// Python exception instead of crossing into CPython.
template <class Body>
bool guarded(Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        // MemoryError for an allocation failure; any other C++ failure becomes SystemError,
        // carrying its message when it has one.
        const Caught c = caught();
        if (c.out_of_memory) PyErr_NoMemory();
        else PyErr_SetString(PyExc_SystemError, c.what != nullptr ? c.what : "argument conversion failed");
    }
    return false;
}

// Shared by to_byte_string and to_u32 for values outside the target range. It returns false so
// they can tail-call it.
bool out_of_range() {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return false;
}

// Names joined as 'a', 'b' and 'c' (Python's own wording puts no comma
// before the "and" for two names, and one for three or more).
std::string quoted_list(const std::vector<const char*>& names) {
    // Traced: {a, b} gives 'a' and 'b'. {a, b, c} gives 'a', 'b', then at i=2 a comma and " and ",
    // so 'a', 'b', and 'c'.
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i != 0) {
            if (names.size() > 2) out += ',';
            out += (i + 1 == names.size()) ? " and " : " ";
        }
        out += '\'';
        out += names[i];
        out += '\'';
    }
    return out;
}

// The parameter index of keyword `name`, or -1.
int find_param(const Signature& sig, PyObject* name) {
    // The position in sig.params is the slot index. Names are compared with the ASCII parameter
    // names one by one; a keyword that matches none gives -1.
    int i = 0;
    for (const char* param : sig.params) {
        if (PyUnicode_CompareWithASCIIString(name, param) == 0) return i;
        ++i;
    }
    return -1;
}

// numpy's boolean scalar, recognised without importing numpy.
bool is_numpy_bool(PyObject* obj) {
    // The type's __module__ must be exactly "numpy" and its name "bool_" or "bool". If either
    // attribute lookup fails, the error is cleared and the object simply counts as not numpy's
    // bool.
    PyTypeObject* type = Py_TYPE(obj);
    PyRef module = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__"));
    PyRef name = PyRef::steal(PyType_GetName(type));
    if (!module || !name) {
        PyErr_Clear();
        return false;
    }
    return PyUnicode_Check(module.get()) && PyUnicode_CompareWithASCIIString(module.get(), "numpy") == 0 &&
           (PyUnicode_CompareWithASCIIString(name.get(), "bool_") == 0 ||
            PyUnicode_CompareWithASCIIString(name.get(), "bool") == 0);
}

}  // namespace

bool bind_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    BoundArgs& out) {
    const std::size_t count = sig.params.size();
    if (static_cast<std::size_t>(nargs) > count) {
        const char* verb = nargs == 1 ? "was" : "were";
        // With optional parameters the range is reported, e.g. required=1, three params and four
        // given: "takes from 1 to 3 positional arguments but 4 were given".
        if (sig.required != count) {
            PyErr_Format(PyExc_TypeError, "%s takes from %zu to %zu positional arguments but %zd %s given",
                         sig.display, sig.required, count, nargs, verb);
        } else {
            PyErr_Format(PyExc_TypeError, "%s takes %zu positional arguments but %zd %s given", sig.display, count,
                         nargs, verb);
        }
        return false;
    }
    // `out` must start with every slot null, as BoundArgs does by default, because the
    // duplicate-keyword check below treats any non-null slot as already given.
    for (Py_ssize_t i = 0; i < nargs; ++i) out.slot[i] = args[i];
    if (kwnames != nullptr) {
        const Py_ssize_t nkw = PyTuple_Size(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* name = PyTuple_GetItem(kwnames, k);
            const int index = find_param(sig, name);
            if (index < 0) {
                PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'", sig.display, name);
                return false;
            }
            // Catches a keyword that repeats a positional argument or an earlier keyword.
            if (out.slot[index] != nullptr) {
                PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%U'", sig.display, name);
                return false;
            }
            // In the vectorcall layout the keyword values follow the positional ones, so the k-th
            // name in kwnames has its value at args[nargs + k].
            out.slot[index] = args[nargs + k];
        }
    }
    // Only the first sig.required parameters must be present. All missing ones are gathered into a
    // single message, e.g. two missing: "missing 2 required positional arguments: 'a' and 'b'".
    std::vector<const char*> missing;
    std::size_t i = 0;
    for (const char* param : sig.params) {
        if (i < sig.required && out.slot[i] == nullptr) missing.push_back(param);
        ++i;
    }
    if (!missing.empty()) {
        const std::string names = quoted_list(missing);
        PyErr_Format(PyExc_TypeError, "%s missing %zu required positional %s: %s", sig.display, missing.size(),
                     missing.size() == 1 ? "argument" : "arguments", names.c_str());
        return false;
    }
    return true;
}

bool note_parameter(const char* param) {
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    // Normalising turns a lazily set exception into an instance, and add_note can only be called
    // on an instance.
    PyErr_NormalizeException(&type, &value, &traceback);
    if (value != nullptr) {
        if (traceback != nullptr) PyException_SetTraceback(value, traceback);
        PyRef note = PyRef::steal(PyUnicode_FromFormat("while processing '%s'", param));
        PyRef done = note ? PyRef::steal(PyObject_CallMethodObjArgs(value, cache().s_add_note, note.get(), nullptr))
                          : PyRef();
        // If building or adding the note fails, that second error is dropped, so the original
        // exception is restored without the note.
        if (!done) PyErr_Clear();
    }
    // Hands the fetched references back, so the caller sees the same exception, now noted. The
    // function returns false either way, which completes convert()'s `conv(...) ||
    // note_parameter(...)`.
    PyErr_Restore(type, value, traceback);
    return false;
}

bool to_text(PyObject* obj, std::string& out) {
    return guarded([&] {
        // PyUnicode_Check also accepts str subclasses.
        if (!PyUnicode_Check(obj)) return type_error_expected(obj, "str");
        Py_ssize_t size = 0;
        // The explicit size keeps embedded NUL characters in the copy. This call fails for strings
        // that cannot be encoded as UTF-8, such as lone surrogates.
        const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
        if (data == nullptr) return false;
        out.assign(data, static_cast<std::size_t>(size));
        return true;
    });
}

bool to_optional_text(PyObject* obj, std::optional<std::string>& out) {
    // An absent argument (null slot) and None both leave the optional empty. Otherwise the value
    // is converted into the freshly emplaced string.
    if (obj == nullptr || obj == Py_None) {
        out.reset();
        return true;
    }
    return to_text(obj, out.emplace());
}

bool to_byte_string(PyObject* obj, std::string& out) {
    return guarded([&] {
        if (PyBytes_Check(obj)) {
            char* data = nullptr;
            Py_ssize_t size = 0;
            if (PyBytes_AsStringAndSize(obj, &data, &size) < 0) return false;
            out.assign(data, static_cast<std::size_t>(size));
            return true;
        }
        if (PyByteArray_Check(obj)) {
            // A bytearray is copied in one piece at its current size.
            out.assign(PyByteArray_AsString(obj), static_cast<std::size_t>(PyByteArray_Size(obj)));
            return true;
        }
        // A str is a sequence too, but splitting it into characters would
        // silently store something else than the caller meant.
        if (PyUnicode_Check(obj) || !PySequence_Check(obj)) return type_error_expected(obj, "Sequence");
        const Py_ssize_t size = PySequence_Size(obj);
        if (size < 0) return false;
        // The claimed length is checked against the larger of the kv and blob size limits before
        // any item is read.
        if (static_cast<std::size_t>(size) > kLongestByteString) {
            PyErr_Format(PyExc_OverflowError, "byte string is too large: a sequence of %zd items (at most %zu bytes)",
                         size, kLongestByteString);
            return false;
        }
        // Grown as the items come, never sized by what the sequence claims.
        out.clear();
        for (Py_ssize_t i = 0; i < size; ++i) {
            PyRef item = PyRef::steal(PySequence_GetItem(obj, i));
            if (!item) return false;
            // PyNumber_Index accepts ints and objects with __index__, and refuses floats with
            // TypeError.
            PyRef index = PyRef::steal(PyNumber_Index(item.get()));
            if (!index) return false;
            int overflow = 0;
            const long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
            if (v == -1 && PyErr_Occurred()) return false;
            // For example 256 or -1 raises OverflowError. Bytes read before the failing item stay
            // in `out`.
            if (overflow != 0 || v < 0 || v > 255) return out_of_range();
            out.push_back(static_cast<char>(static_cast<unsigned char>(v)));
        }
        return true;
    });
}

bool to_seconds(PyObject* obj, double& out) {
    // Accepts floats and anything PyFloat_AsDouble can convert. -1.0 is a valid value, so only a
    // set exception marks failure. No range or NaN check is made here.
    const double v = PyFloat_AsDouble(obj);
    if (v == -1.0 && PyErr_Occurred()) return false;
    out = v;
    return true;
}

bool to_optional_seconds(PyObject* obj, std::optional<double>& out) {
    if (obj == nullptr || obj == Py_None) {
        out.reset();
        return true;
    }
    return to_seconds(obj, out.emplace());
}

bool to_optional_flag(PyObject* obj, std::optional<bool>& out) {
    if (obj == nullptr || obj == Py_None) {
        out.reset();
        return true;
    }
    // Only bool and numpy's boolean scalar are taken; the int 1 raises TypeError.
    if (PyBool_Check(obj)) {
        out = (obj == Py_True);
        return true;
    }
    if (is_numpy_bool(obj)) {
        // Truth is read through PyObject_IsTrue, whose -1 means an exception was raised.
        const int truth = PyObject_IsTrue(obj);
        if (truth < 0) return false;
        out = truth != 0;
        return true;
    }
    return type_error_expected(obj, "bool");
}

bool to_i64(PyObject* obj, std::int64_t& out) {
    PyRef index = PyRef::steal(PyNumber_Index(obj));
    if (!index) return false;
    // PyLong_AsLongLong raises OverflowError itself outside the long long range. Because -1 is
    // also a valid result, the error check looks at PyErr_Occurred.
    const long long v = PyLong_AsLongLong(index.get());
    if (v == -1 && PyErr_Occurred()) return false;
    out = v;
    return true;
}

bool to_u32(PyObject* obj, std::uint32_t& out) {
    PyRef index = PyRef::steal(PyNumber_Index(obj));
    if (!index) return false;
    int overflow = 0;
    // The overflow flag reports values too large for long long without raising. Both that case and
    // negatives then get out_of_range: 4294967295 is accepted, while 4294967296 and -1 are
    // refused.
    const long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (v == -1 && PyErr_Occurred()) return false;
    if (overflow != 0 || v < 0 || v > std::numeric_limits<std::uint32_t>::max()) return out_of_range();
    out = static_cast<std::uint32_t>(v);
    return true;
}

bool to_text_list(PyObject* obj, std::vector<std::string>& out) {
    return guarded([&] {
        // A str is refused explicitly, since it would otherwise pass as a sequence of
        // one-character strings.
        if (PyUnicode_Check(obj)) {
            PyErr_SetString(PyExc_TypeError, "a str is not accepted as a sequence of str");
            return false;
        }
        if (!PySequence_Check(obj)) return type_error_expected(obj, "Sequence");
        const Py_ssize_t size = PySequence_Size(obj);
        if (size < 0) return false;
        // More texts than memory could ever hold, as Python's own list() says.
        if (static_cast<std::size_t>(size) > std::numeric_limits<Py_ssize_t>::max() / sizeof(std::string)) {
            PyErr_NoMemory();
            return false;
        }
        // Grown as the items come, never sized by what the sequence claims.
        out.clear();
        for (Py_ssize_t i = 0; i < size; ++i) {
            PyRef item = PyRef::steal(PySequence_GetItem(obj, i));
            // Each item is converted into a newly appended element. On failure, `out` keeps the
            // items converted before it.
            if (!item || !to_text(item.get(), out.emplace_back())) return false;
        }
        return true;
    });
}

}  // namespace kelto::py
