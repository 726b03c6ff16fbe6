// The spans of the durable blob stores' object operations: one field list per
// operation, shared by the PostgreSQL and the filesystem store, which differ
// only in their observer's target. Never fail; callable from any thread.
#pragma once

#include <string>
#include <string_view>

#include "blob/blob_store.hpp"
#include "obs/observe.hpp"

namespace kelto::blob_spans {

inline constexpr std::string_view kKeyHash = "blob.key_hash";
inline constexpr std::string_view kSizeBytes = "blob.size_bytes";
inline constexpr std::string_view kEtag = "blob.etag";
inline constexpr std::string_view kMetaCount = "blob.meta_count";
inline constexpr std::string_view kHit = "blob.hit";
inline constexpr std::string_view kListReturned = "blob.list_returned";

// kelto.blob.put with the key's short hash, the body length and the number of
// metadata entries filled in; blob.etag is left for the operation.
obs::Span put(const obs::Observer& observer, const std::string& key, std::uint64_t size, std::uint64_t meta_count);
// kelto.blob.get / head / delete with the key's short hash filled in.
obs::Span get(const obs::Observer& observer, const std::string& key);
obs::Span head(const obs::Observer& observer, const std::string& key);
obs::Span del(const obs::Observer& observer, const std::string& key);
// kelto.blob.list; nothing filled in.
obs::Span list(const obs::Observer& observer);

}  // namespace kelto::blob_spans
