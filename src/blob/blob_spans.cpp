#include "blob/blob_spans.hpp"

#include "common/keys.hpp"

namespace kelto::blob_spans {
namespace {

obs::Span keyed(obs::Span span, const std::string& key) {
    span.record_lazy(kKeyHash, [&] { return short_hash(key); });
    return span;
}

}  // namespace

obs::Span put(std::string_view target, const std::string& key, std::uint64_t size, std::uint64_t meta_count) {
    obs::Span span = keyed(obs::Span(target, Primitive::Blob, "put", {kKeyHash, kSizeBytes, kEtag, kMetaCount}), key);
    span.record(kSizeBytes, size);
    span.record(kMetaCount, meta_count);
    return span;
}

obs::Span get(std::string_view target, const std::string& key) {
    return keyed(obs::Span(target, Primitive::Blob, "get", {kKeyHash, kHit, kSizeBytes}), key);
}

obs::Span head(std::string_view target, const std::string& key) {
    return keyed(obs::Span(target, Primitive::Blob, "head", {kKeyHash, kHit}), key);
}

obs::Span del(std::string_view target, const std::string& key) {
    return keyed(obs::Span(target, Primitive::Blob, "delete", {kKeyHash, kHit}), key);
}

obs::Span list(std::string_view target) { return obs::Span(target, Primitive::Blob, "list", {kListReturned}); }

}  // namespace kelto::blob_spans
