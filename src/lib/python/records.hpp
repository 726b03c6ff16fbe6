// The twelve read-only result classes: one plain record per class, its class
// id, and the builder that wraps a record into a new Python instance.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/python/types.hpp"

namespace kelto::py {

struct ScanPageRecord {
    std::vector<std::string> keys;
    std::optional<std::string> cursor;
};
struct JobRecord {
    std::string id;
    std::string receipt;
    std::string payload;
    std::uint32_t attempt = 0;
    std::uint32_t max_attempts = 0;
    double leased_until_ms = 0;
    std::string queue;
};
struct QueueDepthRecord {
    std::uint64_t visible = 0;
    std::uint64_t in_flight = 0;
    std::uint64_t delayed = 0;
};
struct ScheduleInfoRecord {
    std::string name;
    std::string kind;
    std::optional<std::string> cron_expr;
    std::string queue;
    double next_run_ms = 0;
    std::optional<double> last_run_ms;
};
struct SchedulePageRecord {
    std::vector<ScheduleInfoRecord> items;
    std::optional<std::string> cursor;
};
struct DecisionRecord {
    bool allowed = false;
    std::uint32_t limit = 0;
    std::uint32_t remaining = 0;
    double reset_after_seconds = 0;
    std::optional<double> retry_after_seconds;
};
struct SessionInfoRecord {
    std::string user_id;
    double created_at_ms = 0;
    double expires_at_ms = 0;
};
struct ApiKeyRecord {
    std::string id;
    std::string secret;
    std::string label;
    double created_at_ms = 0;
};
struct ApiKeyInfoRecord {
    std::string id;
    std::string owner_id;
    std::string label;
};
struct BlobInfoRecord {
    std::string key;
    std::uint64_t size = 0;
    std::string content_type;
    std::string etag;
    double last_modified_ms = 0;
    std::vector<std::pair<std::string, std::string>> metadata;
};
struct BlobListPageRecord {
    std::vector<BlobInfoRecord> items;
    std::optional<std::string> cursor;
};
struct BackendInfoRecord {
    std::string primitive;
    std::string provider;
    bool durable = false;
    std::string caveats;
};

// The class of each record. The class table (types.cpp) lists every record
// class through record_class<Rec>(), so a record without its own class, or
// two sharing one, does not compile.
template <class Rec>
inline constexpr ClassId record_class_id = Rec::this_record_has_no_class;
template <> inline constexpr ClassId record_class_id<ScanPageRecord> = ClassId::ScanPage;
template <> inline constexpr ClassId record_class_id<JobRecord> = ClassId::Job;
template <> inline constexpr ClassId record_class_id<QueueDepthRecord> = ClassId::QueueDepth;
template <> inline constexpr ClassId record_class_id<ScheduleInfoRecord> = ClassId::ScheduleInfo;
template <> inline constexpr ClassId record_class_id<SchedulePageRecord> = ClassId::SchedulePage;
template <> inline constexpr ClassId record_class_id<DecisionRecord> = ClassId::Decision;
template <> inline constexpr ClassId record_class_id<SessionInfoRecord> = ClassId::SessionInfo;
template <> inline constexpr ClassId record_class_id<ApiKeyRecord> = ClassId::ApiKey;
template <> inline constexpr ClassId record_class_id<ApiKeyInfoRecord> = ClassId::ApiKeyInfo;
template <> inline constexpr ClassId record_class_id<BlobInfoRecord> = ClassId::BlobInfo;
template <> inline constexpr ClassId record_class_id<BlobListPageRecord> = ClassId::BlobListPage;
template <> inline constexpr ClassId record_class_id<BackendInfoRecord> = ClassId::BackendInfo;

// The type spec of record class Rec: its size and deallocator come from Rec
// itself. Defined (and instantiated for each record) in records.cpp.
template <class Rec>
PyType_Spec* record_spec();

// A new instance holding the record, or null with an exception set (the
// record is released). Needs the interpreter lock.
template <class Rec>
PyObject* make_record(Rec record) {
    return new_instance(record_class_id<Rec>, std::move(record));
}

}  // namespace kelto::py
