// The binding's argument handling with a real interpreter: fuzz bytes
// describe a call (a signature, positional values, keyword names and values),
// bind_arguments binds it and every conversion runs on every bound value.
// A call either succeeds with no exception pending or fails with one set,
// never both, never neither; converted values match what Python holds.
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "lib/python/args.hpp"
#include "lib/python/py_cache.hpp"
#include "lib/python/py_ref.hpp"

namespace kelto::py {

// The harness runs without the module, so without its cache. Of it the
// argument code reads only the interned "add_note"; that one entry is built
// here.
const PyCache& cache() noexcept {
    static const PyCache table = [] {
        PyCache c;
        c.s_add_note = PyUnicode_InternFromString("add_note");
        return c;
    }();
    return table;
}

}  // namespace kelto::py

namespace {

using kelto::py::PyRef;

constexpr const char* kParams[] = {"key", "value", "ttl_seconds", "tags", "limit", "flag", "body", "name"};

class Reader {
public:
    Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool empty() const { return pos_ >= size_; }
    std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    std::uint64_t u64() {
        std::uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v = (v << 8) | byte();
        return v;
    }
    std::string bytes() {
        const std::size_t n = std::min<std::size_t>(byte(), size_ - std::min(pos_, size_));
        std::string s(reinterpret_cast<const char*>(data_ + pos_), n);
        pos_ += n;
        return s;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// One Python value from the input (a new reference; null only on an
// interpreter failure, which the caller treats as the end of the input).
PyObject* make_value(Reader& in, int depth) {
    switch (in.byte() % 14) {
        case 0: Py_INCREF(Py_None); return Py_None;
        case 1: return PyBool_FromLong(in.byte() & 1);
        case 2: return PyLong_FromLongLong(static_cast<long long>(in.u64()));
        case 3: return PyLong_FromUnsignedLongLong(in.u64());
        case 4: {  // an int of any size, from decimal digits
            std::string digits = in.bytes();
            for (char& c : digits) c = static_cast<char>('0' + static_cast<unsigned char>(c) % 10);
            if (digits.empty()) digits = "0";
            return PyLong_FromString(digits.c_str(), nullptr, 10);
        }
        case 5: {
            double d;
            const std::uint64_t bits = in.u64();
            std::memcpy(&d, &bits, sizeof d);
            return PyFloat_FromDouble(d);
        }
        case 6: {  // any bytes as text; invalid UTF-8 becomes lone surrogates
            const std::string s = in.bytes();
            return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogateescape");
        }
        case 7: {
            const std::string s = in.bytes();
            return PyBytes_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
        }
        case 8: {
            const std::string s = in.bytes();
            return PyByteArray_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
        }
        case 9: {  // a buffer that is neither bytes nor bytearray
            const std::string s = in.bytes();
            PyRef b = PyRef::steal(PyBytes_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
            return b ? PyMemoryView_FromObject(b.get()) : nullptr;
        }
        case 10:
        case 11: {  // a list or tuple of further values
            const int n = depth < 3 ? in.byte() % 6 : 0;
            PyRef list = PyRef::steal(PyList_New(0));
            if (!list) return nullptr;
            for (int i = 0; i < n && !in.empty(); ++i) {
                PyRef item = PyRef::steal(make_value(in, depth + 1));
                if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
            }
            return in.byte() & 1 ? PyList_AsTuple(list.get()) : list.release();
        }
        case 12: {  // small ints, some beyond a byte
            const int n = in.byte() % 8;
            PyRef list = PyRef::steal(PyList_New(n));
            if (!list) return nullptr;
            for (int i = 0; i < n; ++i) {
                const int v = static_cast<int>(in.byte()) - (in.byte() % 4 == 0 ? 128 : 0);
                PyList_SetItem(list.get(), i, PyLong_FromLong(v));
            }
            return list.release();
        }
        default: return PyUnicode_FromString(kParams[in.byte() % std::size(kParams)]);
    }
}

PyObject* make_name(Reader& in) {
    if (in.byte() % 4 == 0) {
        const std::string s = in.bytes();
        return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogateescape");
    }
    return PyUnicode_InternFromString(kParams[in.byte() % std::size(kParams)]);
}

// The objects of the call only the call owns (items of sequences included)
// with their reference counts: a conversion that keeps a reference shows up
// as a count that differs afterwards, without a leak scan of the
// interpreter's heap. Shared objects (None, small ints, cached strings) are
// left out: anything in the interpreter may take and drop those.
void collect(PyObject* obj, std::vector<std::pair<PyObject*, Py_ssize_t>>& out) {
    if (Py_REFCNT(obj) == 1) out.emplace_back(obj, 1);
    if (PyList_Check(obj) || PyTuple_Check(obj)) {
        const Py_ssize_t n = PySequence_Size(obj);
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* item = PyList_Check(obj) ? PyList_GET_ITEM(obj, i) : PyTuple_GET_ITEM(obj, i);
            collect(item, out);
        }
    }
}

// Success with no exception pending, or failure with one: nothing else.
void check_outcome(bool ok) {
    FUZZ_CHECK(ok == (PyErr_Occurred() == nullptr));
    PyErr_Clear();
}

void convert_all(PyObject* obj, const char* param) {
    using namespace kelto::py;
    {
        std::string out;
        const bool ok = convert(to_text, obj, out, param);
        check_outcome(ok);
        if (ok) {
            FUZZ_CHECK(PyUnicode_Check(obj));
            PyRef encoded = PyRef::steal(PyUnicode_AsEncodedString(obj, "utf-8", "strict"));
            FUZZ_CHECK(encoded && out == std::string(PyBytes_AsString(encoded.get()),
                                                       static_cast<std::size_t>(PyBytes_Size(encoded.get()))));
        }
    }
    {
        std::optional<std::string> out;
        check_outcome(convert(to_optional_text, obj, out, param));
    }
    {
        std::string out;
        const bool ok = convert(to_byte_string, obj, out, param);
        check_outcome(ok);
        if (ok && PyBytes_Check(obj)) {
            FUZZ_CHECK(out.size() == static_cast<std::size_t>(PyBytes_Size(obj)));
            FUZZ_CHECK(std::memcmp(out.data(), PyBytes_AsString(obj), out.size()) == 0);
        }
    }
    {
        double out = 0;
        check_outcome(convert(to_seconds, obj, out, param));
        std::optional<double> opt;
        check_outcome(convert(to_optional_seconds, obj, opt, param));
    }
    {
        std::optional<bool> out;
        const bool ok = convert(to_optional_flag, obj, out, param);
        check_outcome(ok);
        if (ok) FUZZ_CHECK(out.has_value() == (obj != Py_None));
    }
    {
        std::int64_t out = 0;
        const bool ok = convert(to_i64, obj, out, param);
        check_outcome(ok);
        if (ok && PyLong_Check(obj)) FUZZ_CHECK(out == PyLong_AsLongLong(obj));
    }
    {
        std::uint32_t out = 0;
        const bool ok = convert(to_u32, obj, out, param);
        check_outcome(ok);
        if (ok && PyLong_Check(obj)) FUZZ_CHECK(out == PyLong_AsUnsignedLongLong(obj));
    }
    {
        std::vector<std::string> out;
        const bool ok = convert(to_text_list, obj, out, param);
        check_outcome(ok);
        if (ok) FUZZ_CHECK(static_cast<Py_ssize_t>(out.size()) == PySequence_Size(obj));
    }
    PyErr_Clear();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The plain allocator, so the sanitizer sees every Python buffer the
    // conversions read instead of pymalloc's pooled arenas.
    PyPreConfig pre;
    PyPreConfig_InitIsolatedConfig(&pre);
    pre.allocator = PYMEM_ALLOCATOR_MALLOC;
    if (PyStatus_Exception(Py_PreInitialize(&pre))) return 1;
    PyConfig config;
    PyConfig_InitIsolatedConfig(&config);
    config.install_signal_handlers = 0;
    const PyStatus status = Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    return PyStatus_Exception(status) ? 1 : 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Reader in(data, size);
    const std::size_t count = 1 + in.byte() % kelto::py::kMaxParams;
    const std::size_t required = in.byte() % (count + 1);
    const kelto::py::Signature sig{"KeltoClient.fuzz()", std::span<const char* const>(kParams, count), required};

    const Py_ssize_t nargs = in.byte() % (kelto::py::kMaxParams + 2);
    const Py_ssize_t nkw = in.byte() % (kelto::py::kMaxParams + 1);
    std::vector<PyRef> values;
    for (Py_ssize_t i = 0; i < nargs + nkw; ++i) {
        PyRef v = PyRef::steal(make_value(in, 0));
        if (!v) {
            PyErr_Clear();
            return 0;
        }
        values.push_back(std::move(v));
    }
    PyRef kwnames;
    if (nkw > 0) {
        kwnames = PyRef::steal(PyTuple_New(nkw));
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* name = make_name(in);
            if (name == nullptr) {
                PyErr_Clear();
                return 0;
            }
            PyTuple_SetItem(kwnames.get(), k, name);
        }
    }
    std::vector<PyObject*> args;
    for (const auto& v : values) args.push_back(v.get());

    std::vector<std::pair<PyObject*, Py_ssize_t>> counts;
    for (PyObject* a : args) collect(a, counts);

    kelto::py::BoundArgs bound;
    const bool ok = kelto::py::bind_arguments(sig, args.data(), nargs, kwnames.get(), bound);
    if (!ok) {
        FUZZ_CHECK(PyErr_ExceptionMatches(PyExc_TypeError));
        PyErr_Clear();
        return 0;
    }
    FUZZ_CHECK(PyErr_Occurred() == nullptr);
    for (std::size_t i = 0; i < count; ++i) {
        if (i < required) FUZZ_CHECK(bound[i] != nullptr);
        if (bound[i] != nullptr) convert_all(bound[i], kParams[i]);
    }
    for (const auto& [obj, count] : counts) FUZZ_CHECK(Py_REFCNT(obj) == count);
    return 0;
}
