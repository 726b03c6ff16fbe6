#include "lib/python/types.hpp"

#include <array>
#include <mutex>
#include <string>

#include "lib/python/exceptions.hpp"
#include "lib/python/gil.hpp"

namespace kelto::py {
namespace {

constexpr std::array<const char*, static_cast<int>(ClassId::Count_)> kNames = {
    "KeltoClient", "Subscription", "BlobInfo", "ScheduleInfo", "SchedulePage", "SessionInfo", "ApiKeyInfo",
    "BackendInfo", "ApiKey",       "Job",          "Decision", "QueueDepth",   "ScanPage",     "BlobListPage",
    "CancelHook"};

std::array<PyTypeObject*, kNames.size()> g_types{};
std::array<std::mutex, kNames.size()> g_type_mutexes;

PyType_Spec& spec_for(ClassId id) {
    switch (id) {
        case ClassId::KeltoClient: return client_spec();
        case ClassId::Subscription: return subscription_spec();
        case ClassId::CancelHook: return cancel_hook_spec();
        default: return record_spec(id);
    }
}

// "__module__"/"__qualname__" of a type as text, "<unknown>" when unreadable.
std::string read_type_text(PyTypeObject* type, const char* attribute) {
    PyRef value = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), attribute));
    if (value && PyUnicode_Check(value.get())) {
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(value.get(), &size);
        if (text != nullptr) return std::string(text, static_cast<std::size_t>(size));
    }
    PyErr_Clear();
    return "<unknown>";
}

}  // namespace

const char* class_name(ClassId id) noexcept { return kNames[static_cast<int>(id)]; }

PyTypeObject* class_type(ClassId id) {
    const auto index = static_cast<std::size_t>(id);
    LockWithGil lock(g_type_mutexes[index]);
    if (g_types[index] == nullptr) {
        PyObject* type = PyType_FromSpec(&spec_for(id));
        if (type == nullptr) return nullptr;
        g_types[index] = reinterpret_cast<PyTypeObject*>(type);  // kept for the process
    }
    return g_types[index];
}

PyObject* refuse_new(PyTypeObject* type, PyObject*, PyObject*) {
    const std::string module = read_type_text(type, "__module__");
    const std::string qualname = read_type_text(type, "__qualname__");
    PyErr_Format(PyExc_TypeError, "cannot create '%s.%s' instances", module.c_str(), qualname.c_str());
    return nullptr;
}

void report_missing_type(ClassId id) {
    PyErr_WriteUnraisable(nullptr);
    std::string text = "failed to create type object for `";
    text += class_name(id);
    text += "`";
    raise_binding_fault(text);
}

}  // namespace kelto::py
