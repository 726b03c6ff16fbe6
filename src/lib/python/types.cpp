#include "lib/python/types.hpp"

#include <array>
#include <mutex>
#include <string>

#include "lib/python/exceptions.hpp"
#include "lib/python/gil.hpp"
#include "lib/python/records.hpp"

namespace kelto::py {
namespace {

// Every class: its name and its spec (which carries its instance size and
// deallocator). Listed in ClassId order; checked below at compile time.
struct ClassEntry {
    ClassId id;
    const char* name;
    PyType_Spec* (*spec)();
};

template <class Rec>
constexpr ClassEntry record_class(const char* name) {
    return ClassEntry{record_class_id<Rec>, name, &record_spec<Rec>};
}

constexpr std::array<ClassEntry, static_cast<std::size_t>(ClassId::Count_)> kClasses = {{
    {ClassId::KeltoClient, "KeltoClient", &client_spec},
    {ClassId::Subscription, "Subscription", &subscription_spec},
    record_class<BlobInfoRecord>("BlobInfo"),
    record_class<ScheduleInfoRecord>("ScheduleInfo"),
    record_class<SchedulePageRecord>("SchedulePage"),
    record_class<SessionInfoRecord>("SessionInfo"),
    record_class<ApiKeyInfoRecord>("ApiKeyInfo"),
    record_class<BackendInfoRecord>("BackendInfo"),
    record_class<ApiKeyRecord>("ApiKey"),
    record_class<JobRecord>("Job"),
    record_class<DecisionRecord>("Decision"),
    record_class<QueueDepthRecord>("QueueDepth"),
    record_class<ScanPageRecord>("ScanPage"),
    record_class<BlobListPageRecord>("BlobListPage"),
    {ClassId::CancelHook, "CancelHook", &cancel_hook_spec},
}};

// A missing entry is value-initialised (id 0) and so fails the order check
// wherever it stands. The specs are not compared with null: under the
// sanitizers gcc no longer folds that for an object's address.
constexpr bool classes_in_id_order() {
    for (std::size_t i = 0; i < kClasses.size(); ++i)
        if (static_cast<std::size_t>(kClasses[i].id) != i) return false;
    return true;
}
static_assert(classes_in_id_order(), "kClasses must list every class once, in ClassId order");

std::array<PyTypeObject*, kClasses.size()> g_types{};
std::array<std::mutex, kClasses.size()> g_type_mutexes;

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

const char* class_name(ClassId id) noexcept { return kClasses[static_cast<std::size_t>(id)].name; }

PyTypeObject* class_type(ClassId id) {
    const auto index = static_cast<std::size_t>(id);
    LockWithGil lock(g_type_mutexes[index]);
    if (g_types[index] == nullptr) {
        PyType_Spec* spec = kClasses[index].spec();
        if (spec == nullptr) return nullptr;
        PyObject* type = PyType_FromSpec(spec);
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
