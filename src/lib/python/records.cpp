#include "lib/python/records.hpp"

#include "lib/python/py_ref.hpp"
#include "lib/python/py_values.hpp"

namespace kelto::py {
namespace {

PyObject* to_py(const ScheduleInfoRecord& r) { return make_record(ScheduleInfoRecord(r)); }
PyObject* to_py(const BlobInfoRecord& r) { return make_record(BlobInfoRecord(r)); }

// Items become new instances built from copies, so changing the list or its
// elements never changes the page.
template <class Rec>
PyObject* to_py(const std::vector<Rec>& items) {
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < items.size(); ++i) {
        PyObject* item = to_py(items[i]);
        if (item == nullptr) return nullptr;
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
}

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

template <class Rec, auto Member>
PyObject* get(PyObject* self, void*) {
    SharedBorrow borrow(reinterpret_cast<Instance<Rec>*>(self));
    return to_py(payload<Rec>(self).*Member);
}

#define FIELD(Rec, name) {#name, &get<Rec, &Rec::name>, nullptr, nullptr, nullptr}
#define FIELD_DOC(Rec, name, doc) {#name, &get<Rec, &Rec::name>, nullptr, doc, nullptr}
#define END {nullptr, nullptr, nullptr, nullptr, nullptr}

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

RecordSpec<ScanPageRecord> g_scan_page(
    "builtins.ScanPage",
    "One page of a kv scan: the keys plus an opaque next-page `cursor` (absent when iteration is\ncomplete).",
    scan_page_fields);
RecordSpec<JobRecord> g_job(
    "builtins.Job",
    "A leased job. Settle it with ack/nack/heartbeat using the opaque, delivery-unique `receipt`\n(not `id`, which "
    "is stable across redeliveries and is the natural idempotency key).",
    job_fields);
RecordSpec<QueueDepthRecord> g_queue_depth(
    "builtins.QueueDepth", "An approximate queue depth: visible, in-flight and delayed job counts.",
    queue_depth_fields);
RecordSpec<ScheduleInfoRecord> g_schedule_info(
    "builtins.ScheduleInfo",
    "A registered schedule. `kind` is \"cron\" or \"at\"; `cron_expr` is set only for crons.\nTimes are epoch "
    "milliseconds.",
    schedule_info_fields);
RecordSpec<SchedulePageRecord> g_schedule_page(
    "builtins.SchedulePage",
    "One page of a schedule list: the schedules plus an opaque next-page `cursor` (absent when\niteration is "
    "complete).",
    schedule_page_fields);
RecordSpec<DecisionRecord> g_decision(
    "builtins.Decision", "A rate-limit decision (maps onto the IETF RateLimit header fields).", decision_fields);
RecordSpec<SessionInfoRecord> g_session_info(
    "builtins.SessionInfo", "A validated session's metadata. Times are epoch milliseconds.", session_info_fields);
RecordSpec<ApiKeyRecord> g_api_key(
    "builtins.ApiKey", "A freshly minted API key. `secret` is shown exactly once.", api_key_fields);
RecordSpec<ApiKeyInfoRecord> g_api_key_info(
    "builtins.ApiKeyInfo", "Non-secret API-key metadata.", api_key_info_fields);
RecordSpec<BlobInfoRecord> g_blob_info(
    "builtins.BlobInfo", "An object's metadata. `last_modified_ms` is epoch milliseconds.", blob_info_fields);
RecordSpec<BlobListPageRecord> g_blob_list_page(
    "builtins.BlobListPage",
    "One page of a blob list: the objects plus an opaque next-page `cursor` (absent when\niteration is complete).",
    blob_list_page_fields);
RecordSpec<BackendInfoRecord> g_backend_info(
    "builtins.BackendInfo", "One line of a backend report: which provider powers a primitive.",
    backend_info_fields);

}  // namespace

PyType_Spec& record_spec(ClassId id) {
    switch (id) {
        case ClassId::ScanPage: return g_scan_page.spec;
        case ClassId::Job: return g_job.spec;
        case ClassId::QueueDepth: return g_queue_depth.spec;
        case ClassId::ScheduleInfo: return g_schedule_info.spec;
        case ClassId::SchedulePage: return g_schedule_page.spec;
        case ClassId::Decision: return g_decision.spec;
        case ClassId::SessionInfo: return g_session_info.spec;
        case ClassId::ApiKey: return g_api_key.spec;
        case ClassId::ApiKeyInfo: return g_api_key_info.spec;
        case ClassId::BlobInfo: return g_blob_info.spec;
        case ClassId::BlobListPage: return g_blob_list_page.spec;
        default: return g_backend_info.spec;
    }
}

PyObject* make_record(ScanPageRecord r) { return new_instance(ClassId::ScanPage, std::move(r)); }
PyObject* make_record(JobRecord r) { return new_instance(ClassId::Job, std::move(r)); }
PyObject* make_record(QueueDepthRecord r) { return new_instance(ClassId::QueueDepth, std::move(r)); }
PyObject* make_record(ScheduleInfoRecord r) { return new_instance(ClassId::ScheduleInfo, std::move(r)); }
PyObject* make_record(SchedulePageRecord r) { return new_instance(ClassId::SchedulePage, std::move(r)); }
PyObject* make_record(DecisionRecord r) { return new_instance(ClassId::Decision, std::move(r)); }
PyObject* make_record(SessionInfoRecord r) { return new_instance(ClassId::SessionInfo, std::move(r)); }
PyObject* make_record(ApiKeyRecord r) { return new_instance(ClassId::ApiKey, std::move(r)); }
PyObject* make_record(ApiKeyInfoRecord r) { return new_instance(ClassId::ApiKeyInfo, std::move(r)); }
PyObject* make_record(BlobInfoRecord r) { return new_instance(ClassId::BlobInfo, std::move(r)); }
PyObject* make_record(BlobListPageRecord r) { return new_instance(ClassId::BlobListPage, std::move(r)); }
PyObject* make_record(BackendInfoRecord r) { return new_instance(ClassId::BackendInfo, std::move(r)); }

}  // namespace kelto::py
