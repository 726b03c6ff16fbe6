// The span fields of the durable blob stores' object operations, shared by
// the PostgreSQL and the filesystem store, which differ only in their
// observer's target (observed_blob_store.cpp lists them per operation).
#pragma once

#include <string_view>

namespace kelto::blob_spans {

inline constexpr std::string_view kKeyHash = "blob.key_hash";
inline constexpr std::string_view kSizeBytes = "blob.size_bytes";
inline constexpr std::string_view kEtag = "blob.etag";
inline constexpr std::string_view kMetaCount = "blob.meta_count";
inline constexpr std::string_view kHit = "blob.hit";
inline constexpr std::string_view kListReturned = "blob.list_returned";

}  // namespace kelto::blob_spans
