// The object rules every blob implementation applies identically: key check,
// object limits, stored keys, entity tags, list selection, clamp and cursor.
// Pure functions; callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "blob/blob_store.hpp"
#include "common/error.hpp"

namespace kelto {

inline constexpr std::size_t kBlobMaxKeyBytes = 1024;
inline constexpr std::uint64_t kBlobMaxObjectBytes = 52'428'800;  // 50 MiB; also the upload cap of links
inline constexpr std::size_t kBlobMaxContentTypeBytes = 256;
inline constexpr std::uint64_t kBlobMaxMetadataBytes = 2048;
inline constexpr std::uint32_t kBlobMaxListLimit = 1000;
inline constexpr std::string_view kBlobDefaultContentType = "application/octet-stream";

// Invalid "blob key must not be empty"; Limit "key is N bytes; max is 1024"; else nullopt.
std::optional<Error> check_blob_key(std::string_view key);

// Body size, then content type length, then metadata size; first failure wins (Limit).
// nullopt when the object may be stored.
std::optional<Error> check_object_limits(std::uint64_t size, const PutOptions& options);

// Sum of key and value byte lengths over all entries (saturating; cannot overflow in practice).
std::uint64_t metadata_size(const Meta& metadata) noexcept;

// "ns:key", or the key when the namespace is empty. Never fails.
std::string blob_namespaced_key(std::string_view ns, std::string_view key);

// The stored key with "ns:" removed when it carries it (and ns is non-empty); else unchanged.
std::string blob_strip_namespace(std::string_view ns, std::string_view stored_key);

// LIKE-escapes '%', '_' and '\' with one backslash; other bytes are copied.
std::string blob_like_pattern(std::string_view text);

// The given content type, or "application/octet-stream" when none was given.
std::string resolve_content_type(const PutOptions& options);

// Everything a put needs before it touches storage, in the order the rules fix.
struct PreparedPut {
    std::string stored_key;
    std::string content_type;
    std::string etag;
    bool operator==(const PreparedPut&) const = default;
};
// Key check, object limits, stored key, entity tag (sha256_hex of the body), content type.
// Fails: Invalid/Limit as check_blob_key and check_object_limits.
Result<PreparedPut> prepare_put(std::string_view ns, std::string_view key, std::string_view data,
                                const PutOptions& options);

// Key check, then the stored key: what get, head and delete start with.
Result<std::string> prepare_lookup(std::string_view ns, std::string_view key);

// 0 becomes 1, above 1000 becomes 1000.
std::uint32_t clamp_list_limit(std::uint32_t limit) noexcept;

// The selection of one list call, computed before any storage access. Never fails.
struct ListQuery {
    std::uint32_t limit = 1;             // clamped
    std::string namespaced_prefix;       // stored keys must begin with this
    std::string like_pattern;            // blob_like_pattern(namespaced_prefix) + "%"
    std::optional<std::string> cursor;   // compared with stored keys as given
    bool operator==(const ListQuery&) const = default;
};
ListQuery prepare_list(std::string_view ns, std::string_view prefix, std::optional<std::string> cursor,
                       std::uint32_t limit);

// Whether an object stored under stored_key belongs to the selection (before the limit).
bool list_selects(const ListQuery& query, std::string_view stored_key) noexcept;

// One selected object, in stored-key order, as a store hands it to make_list_page.
struct SelectedBlob {
    std::string stored_key;
    BlobInfo info;  // info.key is ignored and replaced
};
// Cuts the selection to the limit, strips the namespace from each item's key and
// sets the cursor to the last selected stored key when the page is full. Never fails.
BlobListPage make_list_page(std::string_view ns, std::uint32_t clamped_limit, std::vector<SelectedBlob> selected);

}  // namespace kelto
