/*
 * Implements the shared blob rules as pure functions: checks that return Invalid or Limit errors,
 * helpers for stored keys and LIKE patterns, and the put, lookup and list preparations built from
 * them. prepare_put and prepare_lookup run the key check before any other step. prepare_list
 * builds a ListQuery whose prefix, pattern, cursor and clamped limit are later read by
 * list_selects and make_list_page.
 */
#include "blob/blob_rules.hpp"

#include <algorithm>
#include <limits>

#include "common/keys.hpp"

namespace kelto {
namespace {

// Builds the Limit message text, e.g. ("key", 1025, 1024) gives "key is 1025 bytes; max is 1024".
std::string too_large(std::string_view what, std::uint64_t got, std::uint64_t max) {
    std::string text(what);
    text += " is ";
    text += std::to_string(got);
    text += " bytes; max is ";
    text += std::to_string(max);
    return text;
}

}  // namespace

std::optional<Error> check_blob_key(std::string_view key) {
    if (key.empty()) return Error::invalid("blob key must not be empty");
    if (key.size() > kBlobMaxKeyBytes) return Error::limit(too_large("key", key.size(), kBlobMaxKeyBytes));
    return std::nullopt;
}

std::uint64_t metadata_size(const Meta& metadata) noexcept {
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t total = 0;
    for (const auto& [k, v] : metadata) {
        std::uint64_t entry = std::uint64_t{k.size()} + v.size();
        // Saturates at the uint64 maximum instead of wrapping, so a huge total still fails the
        // kBlobMaxMetadataBytes check rather than wrapping to a small value that passes.
        total = total > kMax - entry ? kMax : total + entry;
    }
    return total;
}

std::optional<Error> check_object_limits(std::uint64_t size, const PutOptions& options) {
    if (size > kBlobMaxObjectBytes) return Error::limit(too_large("object", size, kBlobMaxObjectBytes));
    if (options.content_type && options.content_type->size() > kBlobMaxContentTypeBytes)
        return Error::limit(too_large("content_type", options.content_type->size(), kBlobMaxContentTypeBytes));
    if (auto meta = metadata_size(options.metadata); meta > kBlobMaxMetadataBytes)
        return Error::limit(too_large("metadata", meta, kBlobMaxMetadataBytes));
    return std::nullopt;
}

std::string blob_namespaced_key(std::string_view ns, std::string_view key) { return namespaced_key(ns, key); }

// Strips only when the key is longer than ns and has ':' right after it: with ns "a", "a:x" gives
// "x", while "ab:x" and "a" come back unchanged.
std::string blob_strip_namespace(std::string_view ns, std::string_view stored_key) {
    if (!ns.empty() && stored_key.size() > ns.size() && stored_key.substr(0, ns.size()) == ns &&
        stored_key[ns.size()] == ':')
        return std::string(stored_key.substr(ns.size() + 1));
    return std::string(stored_key);
}

std::string blob_like_pattern(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) {
        // Backslash is escaped too, so a literal backslash in a prefix cannot escape the next
        // byte: "50%_a\b" becomes "50\%\_a\\b".
        if (c == '%' || c == '_' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

std::string resolve_content_type(const PutOptions& options) {
    return options.content_type ? *options.content_type : std::string(kBlobDefaultContentType);
}

Result<PreparedPut> prepare_put(std::string_view ns, std::string_view key, std::string_view data,
                                const PutOptions& options) {
    // Key errors are reported before size errors, so an empty key with an oversized body gives
    // Invalid.
    if (auto bad = check_blob_key(key)) return *bad;
    if (auto bad = check_object_limits(data.size(), options)) return *bad;
    PreparedPut out;
    out.stored_key = blob_namespaced_key(ns, key);
    out.etag = sha256_hex(data);
    out.content_type = resolve_content_type(options);
    return out;
}

Result<std::string> prepare_lookup(std::string_view ns, std::string_view key) {
    if (auto bad = check_blob_key(key)) return *bad;
    return blob_namespaced_key(ns, key);
}

std::uint32_t clamp_list_limit(std::uint32_t limit) noexcept {
    // Clamping keeps a limit of 0 from returning an empty page with no cursor.
    return std::clamp<std::uint32_t>(limit, 1, kBlobMaxListLimit);
}

ListQuery prepare_list(std::string_view ns, std::string_view prefix, std::optional<std::string> cursor,
                       std::uint32_t limit) {
    ListQuery q;
    q.limit = clamp_list_limit(limit);
    q.namespaced_prefix = blob_namespaced_key(ns, prefix);
    q.like_pattern = blob_like_pattern(q.namespaced_prefix);
    // The unescaped trailing '%' turns the escaped prefix into a starts-with match.
    q.like_pattern.push_back('%');
    q.cursor = std::move(cursor);
    return q;
}

bool list_selects(const ListQuery& query, std::string_view stored_key) noexcept {
    // string_view comparison is char_traits<char>::compare: unsigned byte order,
    // the same order as the "C" collation of the durable tables.
    if (!stored_key.starts_with(query.namespaced_prefix)) return false;
    // The cursor is exclusive: the key equal to it, the last item of the previous page, is not
    // selected again.
    return !query.cursor || stored_key > std::string_view(*query.cursor);
}

BlobListPage make_list_page(std::string_view ns, std::uint32_t clamped_limit, std::vector<SelectedBlob> selected) {
    BlobListPage page;
    if (selected.size() > clamped_limit) selected.resize(clamped_limit);
    // The cursor is set only on a full page, so a shorter page ends the listing; a selection of
    // exactly the limit still gets a cursor, and the page after it comes back empty.
    if (!selected.empty() && selected.size() == clamped_limit) page.cursor = selected.back().stored_key;
    page.items.reserve(selected.size());
    for (auto& s : selected) {
        s.info.key = blob_strip_namespace(ns, s.stored_key);
        page.items.push_back(std::move(s.info));
    }
    return page;
}

}  // namespace kelto
