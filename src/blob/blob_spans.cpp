/*
 * Declares the spans of the blob object operations, each with its field names declared up front.
 * Keys enter spans only through obs::hashed, never as raw text. Fields given without a value are
 * declared here so that the operation can record them on the returned span.
 */
#include "blob/blob_spans.hpp"

namespace kelto::blob_spans {

obs::Span put(const obs::Observer& observer, const std::string& key, std::uint64_t size, std::uint64_t meta_count) {
    const obs::Field fields[] = {{kKeyHash, obs::hashed(key)}, {kSizeBytes, size}, {kEtag}, {kMetaCount, meta_count}};
    return observer.declare("put", fields);
}

obs::Span get(const obs::Observer& observer, const std::string& key) {
    const obs::Field fields[] = {{kKeyHash, obs::hashed(key)}, {kHit}, {kSizeBytes}};
    return observer.declare("get", fields);
}

obs::Span head(const obs::Observer& observer, const std::string& key) {
    const obs::Field fields[] = {{kKeyHash, obs::hashed(key)}, {kHit}};
    return observer.declare("head", fields);
}

obs::Span del(const obs::Observer& observer, const std::string& key) {
    const obs::Field fields[] = {{kKeyHash, obs::hashed(key)}, {kHit}};
    return observer.declare("delete", fields);
}

obs::Span list(const obs::Observer& observer) {
    const obs::Field fields[] = {{kListReturned}};
    return observer.declare("list", fields);
}

}  // namespace kelto::blob_spans
