#include "blob/memory_blob.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "blob/blob_rules.hpp"

namespace kelto {
namespace {

// The put's time, cut to whole seconds; a clock before the epoch is kept as it is.
MemoryBlob::WallClock::time_point whole_seconds(MemoryBlob::WallClock::time_point t) {
    if (t.time_since_epoch().count() <= 0) return t;
    return std::chrono::floor<std::chrono::seconds>(t);
}

}  // namespace

MemoryBlob::MemoryBlob(std::string ns, std::string base_url, std::optional<std::string> signing_secret)
    : common_{std::move(ns), std::move(base_url), std::move(signing_secret)},
      objects_(0, SeededHash{}) {}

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
        auto [it, inserted] = objects_.try_emplace(std::move(prepared->stored_key));
        if (!inserted) replaced = std::move(it->second.body);
        it->second = std::move(blob);
    }
    co_return ok();
}

asio::awaitable<Result<BlobBody>> MemoryBlob::get(std::string key) {
    auto stored = prepare_lookup(common_.ns, key);
    if (!stored) co_return stored.error();
    std::lock_guard lock(mutex_);
    auto it = objects_.find(*stored);
    co_return it == objects_.end() ? BlobBody{} : it->second.body;
}

asio::awaitable<Result<std::optional<BlobInfo>>> MemoryBlob::head(std::string key) {
    auto stored = prepare_lookup(common_.ns, key);
    if (!stored) co_return stored.error();
    std::lock_guard lock(mutex_);
    auto it = objects_.find(*stored);
    if (it == objects_.end()) co_return std::optional<BlobInfo>{};
    co_return std::optional<BlobInfo>(info_of(std::move(key), it->second));
}

asio::awaitable<Result<bool>> MemoryBlob::del(std::string key) {
    auto stored = prepare_lookup(common_.ns, key);
    if (!stored) co_return stored.error();
    BlobBody removed;
    std::lock_guard lock(mutex_);
    auto it = objects_.find(*stored);
    if (it == objects_.end()) co_return false;
    removed = std::move(it->second.body);
    objects_.erase(it);
    co_return true;
}

asio::awaitable<Result<BlobListPage>> MemoryBlob::list(std::string prefix, std::optional<std::string> cursor,
                                                       std::uint32_t limit) {
    ListQuery query = prepare_list(common_.ns, prefix, std::move(cursor), limit);
    std::vector<SelectedBlob> selected;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [stored_key, blob] : objects_)
            if (list_selects(query, stored_key)) selected.push_back(SelectedBlob{stored_key, info_of({}, blob)});
    }
    std::sort(selected.begin(), selected.end(),
              [](const SelectedBlob& a, const SelectedBlob& b) { return a.stored_key < b.stored_key; });
    co_return make_list_page(common_.ns, query.limit, std::move(selected));
}

}  // namespace kelto
