/*
 * Keeps every object in an ordered map for listing and a hash index of string views onto the map's
 * own keys for point lookups; both change together under one mutex. Each operation validates with
 * the blob rules before taking the lock, and bodies are shared pointers, so the bytes of a
 * replaced or deleted object are released only after the lock is dropped.
 */
#include "blob/memory_blob.hpp"

#include <utility>
#include <vector>

#include "blob/blob_rules.hpp"

namespace kelto {
namespace {

// The put's time, cut to whole seconds; a clock before the epoch is kept as it is.
MemoryBlob::WallClock::time_point whole_seconds(MemoryBlob::WallClock::time_point t) {
    // A zero or negative count is returned unchanged; otherwise the time is floored, e.g. 12.7 s
    // past the epoch becomes 12 s.
    if (t.time_since_epoch().count() <= 0) return t;
    return std::chrono::floor<std::chrono::seconds>(t);
}

}  // namespace

MemoryBlob::MemoryBlob(std::string ns, std::string base_url, std::optional<std::string> signing_secret)
    : common_{std::move(ns), std::move(base_url), std::move(signing_secret)} {}

MemoryBlob::StoredBlob* MemoryBlob::find(const std::string& stored_key) {
    auto it = index_.find(stored_key);
    // The index holds a map iterator, whose ->second is the stored blob.
    return it == index_.end() ? nullptr : &it->second->second;
}

BlobInfo MemoryBlob::info_of(std::string key, const StoredBlob& blob) {
    return BlobInfo{std::move(key), blob.body->size(), blob.content_type, blob.etag, blob.last_modified,
                    blob.metadata};
}

asio::awaitable<Status> MemoryBlob::put(std::string key, Bytes data, PutOptions options) {
    // The digest of up to 50 MiB runs here, outside the lock.
    auto prepared = prepare_put(common_.ns, key, data, options);
    if (!prepared) co_return prepared.error();
    StoredBlob blob{std::move(prepared->content_type), std::move(prepared->etag), {},
                    std::make_shared<const Bytes>(std::move(data)), std::move(options.metadata)};
    BlobBody replaced;  // an old body is released after the lock, not under it
    {
        std::lock_guard lock(mutex_);
        blob.last_modified = whole_seconds(WallClock::now());
        // A replaced key keeps its map node and index entry; only the stored blob is overwritten,
        // and the old body is moved out first so its last reference can drop after unlocking.
        if (StoredBlob* old = find(prepared->stored_key)) {
            replaced = std::move(old->body);
            *old = std::move(blob);
        } else {
            auto it = objects_.emplace(std::move(prepared->stored_key), std::move(blob)).first;
            // The view is taken from the node's own key, which stays put while the node lives;
            // prepared->stored_key has just been moved from.
            index_.emplace(std::string_view(it->first), it);
        }
    }
    co_return ok();
}

asio::awaitable<Result<BlobBody>> MemoryBlob::get(std::string key) {
    auto stored = prepare_lookup(common_.ns, key);
    if (!stored) co_return stored.error();
    std::lock_guard lock(mutex_);
    const StoredBlob* found = find(*stored);
    co_return found ? found->body : BlobBody{};
}

asio::awaitable<Result<std::optional<BlobInfo>>> MemoryBlob::head(std::string key) {
    auto stored = prepare_lookup(common_.ns, key);
    if (!stored) co_return stored.error();
    std::lock_guard lock(mutex_);
    const StoredBlob* found = find(*stored);
    if (!found) co_return std::optional<BlobInfo>{};
    co_return std::optional<BlobInfo>(info_of(std::move(key), *found));
}

asio::awaitable<Result<bool>> MemoryBlob::del(std::string key) {
    auto stored = prepare_lookup(common_.ns, key);
    if (!stored) co_return stored.error();
    // Declared before the lock, so it is destroyed after the lock_guard: the extracted node, and
    // perhaps the body's last reference, are freed outside the lock.
    Ordered::node_type removed;  // freed after the lock, not under it
    std::lock_guard lock(mutex_);
    auto at = index_.find(*stored);
    if (at == index_.end()) co_return false;
    auto it = at->second;
    index_.erase(at);
    removed = objects_.extract(it);
    co_return true;
}

asio::awaitable<Result<BlobListPage>> MemoryBlob::list(std::string prefix, std::optional<std::string> cursor,
                                                       std::uint32_t limit) {
    ListQuery query = prepare_list(common_.ns, prefix, std::move(cursor), limit);
    std::vector<SelectedBlob> selected;
    {
        std::lock_guard lock(mutex_);
        // The first key at or after the prefix, or after the cursor when that comes later.
        auto it = objects_.lower_bound(query.namespaced_prefix);
        // When the cursor sorts at or after the first prefixed key, the walk starts just past the
        // cursor instead; e.g. cursor "ns/a1" with first key "ns/a0" starts at the first key
        // greater than "ns/a1".
        if (query.cursor && (it == objects_.end() || !(*query.cursor < it->first)))
            it = objects_.upper_bound(*query.cursor);
        for (; it != objects_.end() && selected.size() < query.limit && list_selects(query, it->first); ++it)
            selected.push_back(SelectedBlob{it->first, info_of({}, it->second)});
    }
    co_return make_list_page(common_.ns, query.limit, std::move(selected));
}

}  // namespace kelto
