/*
 * Builds the Python classes of the twelve result records, each a read-only view of one record held
 * inside the instance. Each class has a getter table whose entries read one field of the stored
 * record through payload and turn it into a new Python object with a to_py overload. spec_of keeps
 * one static RecordSpec per record, holding its name, docstring, getters, the deallocator for that
 * record, and a tp_new that refuses construction from Python. record_spec hands that spec out and
 * is instantiated here for every record.
 */
#include "lib/python/records.hpp"

#include "lib/python/py_ref.hpp"
#include "lib/python/py_values.hpp"

namespace kelto::py {
namespace {

// make_record takes its record by value and moves it, so the explicit copy leaves the enclosing
// page's record unchanged for later reads.
PyObject* to_py(const ScheduleInfoRecord& r) { return make_record(ScheduleInfoRecord(r)); }
PyObject* to_py(const BlobInfoRecord& r) { return make_record(BlobInfoRecord(r)); }

// Items become new instances built from copies, so changing the list or its
// elements never changes the page.
template <class Rec>
PyObject* to_py(const std::vector<Rec>& items) {
    return to_py_list(items, [](const Rec& r) { return to_py(r); });
}

// Pairs are inserted in order, so a repeated key keeps its last value: [("a","1"),("a","2")] gives
// {"a": "2"}. On any failure it returns null with the Python exception already set, and PyRef
// drops the partial dict and the current key and value.
PyObject* to_py(const std::vector<std::pair<std::string, std::string>>& pairs) {
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return nullptr;
    for (const auto& [k, v] : pairs) {
        PyRef key = PyRef::steal(to_py_str(k));
        PyRef value = PyRef::steal(to_py_str(v));
        if (!key || !value || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return nullptr;
    }
    return dict.release();
}

using py::to_py;

// Member is a pointer to a data member. The field type picks the overload: the local ones for
// nested records and metadata, and those from py_values through the using-declaration for the
// rest. Each read converts again, so reading a list field twice gives two distinct lists.
template <class Rec, auto Member>
PyObject* get(PyObject* self, void*) {
    return to_py(payload<Rec>(self).*Member);
}

// Entries are name, getter, setter, doc and closure. With a null setter, CPython makes every
// attribute read-only.
#define FIELD(Rec, name) {#name, &get<Rec, &Rec::name>, nullptr, nullptr, nullptr}
#define FIELD_DOC(Rec, name, doc) {#name, &get<Rec, &Rec::name>, nullptr, doc, nullptr}
// CPython stops reading a getset table at the first entry whose name is null.
#define END {nullptr, nullptr, nullptr, nullptr, nullptr}

// The types keep pointers into these tables, which is why they sit at namespace scope and live for
// the whole program.
PyGetSetDef scan_page_fields[] = {FIELD(ScanPageRecord, keys), FIELD(ScanPageRecord, cursor), END};
PyGetSetDef job_fields[] = {
    FIELD(JobRecord, id),
    FIELD_DOC(JobRecord, receipt, "The delivery-unique handle to pass to queue_ack, queue_nack and queue_heartbeat."),
    FIELD(JobRecord, payload),
    FIELD(JobRecord, attempt),
    FIELD(JobRecord, max_attempts),
    FIELD(JobRecord, leased_until_ms),
    FIELD(JobRecord, queue),
    END};
PyGetSetDef queue_depth_fields[] = {FIELD(QueueDepthRecord, visible), FIELD(QueueDepthRecord, in_flight),
                                    FIELD(QueueDepthRecord, delayed), END};
PyGetSetDef schedule_info_fields[] = {
    FIELD(ScheduleInfoRecord, name),        FIELD(ScheduleInfoRecord, kind),
    FIELD(ScheduleInfoRecord, cron_expr),   FIELD(ScheduleInfoRecord, queue),
    FIELD(ScheduleInfoRecord, next_run_ms), FIELD(ScheduleInfoRecord, last_run_ms),
    END};
PyGetSetDef schedule_page_fields[] = {FIELD(SchedulePageRecord, items), FIELD(SchedulePageRecord, cursor), END};
PyGetSetDef decision_fields[] = {
    FIELD(DecisionRecord, allowed),
    FIELD(DecisionRecord, limit),
    FIELD(DecisionRecord, remaining),
    FIELD_DOC(DecisionRecord, reset_after_seconds,
              "Seconds until the limit fully resets (the IETF `RateLimit-Reset` value)."),
    FIELD(DecisionRecord, retry_after_seconds),
    END};
PyGetSetDef session_info_fields[] = {FIELD(SessionInfoRecord, user_id), FIELD(SessionInfoRecord, created_at_ms),
                                     FIELD(SessionInfoRecord, expires_at_ms), END};
PyGetSetDef api_key_fields[] = {FIELD(ApiKeyRecord, id), FIELD(ApiKeyRecord, secret), FIELD(ApiKeyRecord, label),
                                FIELD(ApiKeyRecord, created_at_ms), END};
PyGetSetDef api_key_info_fields[] = {FIELD(ApiKeyInfoRecord, id), FIELD(ApiKeyInfoRecord, owner_id),
                                     FIELD(ApiKeyInfoRecord, label), END};
PyGetSetDef blob_info_fields[] = {FIELD(BlobInfoRecord, key),          FIELD(BlobInfoRecord, size),
                                  FIELD(BlobInfoRecord, content_type), FIELD(BlobInfoRecord, etag),
                                  FIELD(BlobInfoRecord, last_modified_ms), FIELD(BlobInfoRecord, metadata),
                                  END};
PyGetSetDef blob_list_page_fields[] = {FIELD(BlobListPageRecord, items), FIELD(BlobListPageRecord, cursor), END};
PyGetSetDef backend_info_fields[] = {FIELD(BackendInfoRecord, primitive), FIELD(BackendInfoRecord, provider),
                                     FIELD(BackendInfoRecord, durable), FIELD(BackendInfoRecord, caveats), END};

#undef FIELD
#undef FIELD_DOC
#undef END

// spec.slots points into this same object, so a RecordSpec must never be copied or moved; each
// lives as a function-local static in spec_of. The slot list ends with {0, nullptr}. Instances
// have a fixed size of sizeof(Instance<Rec>) and no per-item size. Py_TPFLAGS_BASETYPE is absent,
// so the classes cannot be subclassed.
template <class Rec>
struct RecordSpec {
    PyType_Slot slots[5];
    PyType_Spec spec;
    RecordSpec(const char* name, const char* doc, PyGetSetDef* fields)
        : slots{{Py_tp_doc, const_cast<char*>(doc)},
                {Py_tp_getset, fields},
                {Py_tp_dealloc, reinterpret_cast<void*>(&instance_dealloc<Rec>)},
                {Py_tp_new, reinterpret_cast<void*>(&refuse_new)},
                {0, nullptr}},
          spec{name, static_cast<int>(sizeof(Instance<Rec>)), 0, Py_TPFLAGS_DEFAULT, slots} {}
};

// Each record's class: name, docstring and fields.
template <class Rec>
RecordSpec<Rec>& spec_of();

// The static is built on first call, and C++ makes that initialisation happen once even across
// threads. CPython takes the text before the last dot of the name as the class's __module__.
template <>
RecordSpec<ScanPageRecord>& spec_of() {
    static RecordSpec<ScanPageRecord> s(
        "builtins.ScanPage",
        "One page of a kv scan: the keys plus an opaque next-page `cursor` (absent when iteration is\ncomplete).",
        scan_page_fields);
    return s;
}
template <>
RecordSpec<JobRecord>& spec_of() {
    static RecordSpec<JobRecord> s(
        "builtins.Job",
        "A leased job. Settle it with ack/nack/heartbeat using the opaque, delivery-unique `receipt`\n(not `id`, "
        "which is stable across redeliveries and is the natural idempotency key).",
        job_fields);
    return s;
}
template <>
RecordSpec<QueueDepthRecord>& spec_of() {
    static RecordSpec<QueueDepthRecord> s(
        "builtins.QueueDepth", "An approximate queue depth: visible, in-flight and delayed job counts.",
        queue_depth_fields);
    return s;
}
template <>
RecordSpec<ScheduleInfoRecord>& spec_of() {
    static RecordSpec<ScheduleInfoRecord> s(
        "builtins.ScheduleInfo",
        "A registered schedule. `kind` is \"cron\" or \"at\"; `cron_expr` is set only for crons.\nTimes are epoch "
        "milliseconds.",
        schedule_info_fields);
    return s;
}
template <>
RecordSpec<SchedulePageRecord>& spec_of() {
    static RecordSpec<SchedulePageRecord> s(
        "builtins.SchedulePage",
        "One page of a schedule list: the schedules plus an opaque next-page `cursor` (absent when\niteration is "
        "complete).",
        schedule_page_fields);
    return s;
}
template <>
RecordSpec<DecisionRecord>& spec_of() {
    static RecordSpec<DecisionRecord> s(
        "builtins.Decision", "A rate-limit decision (maps onto the IETF RateLimit header fields).", decision_fields);
    return s;
}
template <>
RecordSpec<SessionInfoRecord>& spec_of() {
    static RecordSpec<SessionInfoRecord> s(
        "builtins.SessionInfo", "A validated session's metadata. Times are epoch milliseconds.", session_info_fields);
    return s;
}
template <>
RecordSpec<ApiKeyRecord>& spec_of() {
    static RecordSpec<ApiKeyRecord> s("builtins.ApiKey", "A freshly minted API key. `secret` is shown exactly once.",
                                      api_key_fields);
    return s;
}
template <>
RecordSpec<ApiKeyInfoRecord>& spec_of() {
    static RecordSpec<ApiKeyInfoRecord> s("builtins.ApiKeyInfo", "Non-secret API-key metadata.", api_key_info_fields);
    return s;
}
template <>
RecordSpec<BlobInfoRecord>& spec_of() {
    static RecordSpec<BlobInfoRecord> s(
        "builtins.BlobInfo", "An object's metadata. `last_modified_ms` is epoch milliseconds.", blob_info_fields);
    return s;
}
template <>
RecordSpec<BlobListPageRecord>& spec_of() {
    static RecordSpec<BlobListPageRecord> s(
        "builtins.BlobListPage",
        "One page of a blob list: the objects plus an opaque next-page `cursor` (absent when\niteration is complete).",
        blob_list_page_fields);
    return s;
}
template <>
RecordSpec<BackendInfoRecord>& spec_of() {
    static RecordSpec<BackendInfoRecord> s(
        "builtins.BackendInfo", "One line of a backend report: which provider powers a primitive.",
        backend_info_fields);
    return s;
}

}  // namespace

// The pointer stays valid for the life of the program because it points into a static in spec_of.
template <class Rec>
PyType_Spec* record_spec() {
    return &spec_of<Rec>().spec;
}

// Only these instantiations exist, so using record_spec for a record missing from this list fails
// at link time.
template PyType_Spec* record_spec<ScanPageRecord>();
template PyType_Spec* record_spec<JobRecord>();
template PyType_Spec* record_spec<QueueDepthRecord>();
template PyType_Spec* record_spec<ScheduleInfoRecord>();
template PyType_Spec* record_spec<SchedulePageRecord>();
template PyType_Spec* record_spec<DecisionRecord>();
template PyType_Spec* record_spec<SessionInfoRecord>();
template PyType_Spec* record_spec<ApiKeyRecord>();
template PyType_Spec* record_spec<ApiKeyInfoRecord>();
template PyType_Spec* record_spec<BlobInfoRecord>();
template PyType_Spec* record_spec<BlobListPageRecord>();
template PyType_Spec* record_spec<BackendInfoRecord>();

}  // namespace kelto::py
