// The classes of the module: one heap type per class, created once per
// process on first need, plus the shape every instance shares (a C++ payload
// behind the object header and a borrow counter). Needs the interpreter lock.
#pragma once

#include <Python.h>

#include <new>
#include <utility>

#include "lib/python/py_ref.hpp"

namespace kelto::py {

// Module classes first, in the order the module lists them.
enum class ClassId : int {
    KeltoClient = 0,
    Subscription,
    BlobInfo,
    ScheduleInfo,
    SchedulePage,
    SessionInfo,
    ApiKeyInfo,
    BackendInfo,
    ApiKey,
    Job,
    Decision,
    QueueDepth,
    ScanPage,
    BlobListPage,
    // Internal: the done callback attached to each call's future.
    CancelHook,
    Count_,
};
// The module's class attributes: the classes before the first internal one.
inline constexpr int kModuleClassCount = static_cast<int>(ClassId::CancelHook);

const char* class_name(ClassId id) noexcept;
// The class's type object (borrowed, lives for the process), created on first
// use; null with an exception set when it cannot be created.
PyTypeObject* class_type(ClassId id);

// The constructor slot of every class: Python code cannot instantiate them.
PyObject* refuse_new(PyTypeObject* type, PyObject* args, PyObject* kwargs);

// Type specs, each defined next to its class (records: records.hpp). Null
// with an exception set when a type cannot be described.
PyType_Spec* client_spec();
PyType_Spec* subscription_spec();
PyType_Spec* cancel_hook_spec();

// Every instance: header, payload.
template <class T>
struct Instance {
    PyObject_HEAD
    T value;
};

template <class T>
T& payload(PyObject* self) noexcept {
    return reinterpret_cast<Instance<T>*>(self)->value;
}

// Reports a type object that could not be built when an instance is needed.
void report_missing_type(ClassId id);

// A new instance of class `id` holding `value`; null with an exception set
// (the value is released) when it cannot be allocated.
template <class T>
PyObject* new_instance(ClassId id, T value) {
    PyTypeObject* type = class_type(id);
    if (type == nullptr) {
        report_missing_type(id);
        return nullptr;
    }
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* obj = alloc(type, 0);
    if (obj == nullptr) return nullptr;
    auto* inst = reinterpret_cast<Instance<T>*>(obj);
    new (&inst->value) T(std::move(value));
    return obj;
}

// The deallocation slot for Instance<T>.
template <class T>
void instance_dealloc(PyObject* self) noexcept {
    reinterpret_cast<Instance<T>*>(self)->value.~T();
    PyTypeObject* type = Py_TYPE(self);
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_fn(self);
    PyRef::steal(reinterpret_cast<PyObject*>(type));  // heap-type instances own a reference to their type
}

}  // namespace kelto::py
