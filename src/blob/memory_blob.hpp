// The in-process blob store: its objects in byte order of their keys with a
// keyed hash index over them, behind one lock, private to the process and
// lost with it.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "blob/blob_store.hpp"
#include "common/seeded_hash.hpp"

namespace kelto {

// Every operation validates first, then does its work in one critical section
// that never spans a suspension; operations complete without suspending. A
// list page seeks to its first key and copies about one page of objects.
// Bodies are shared, never copied: put keeps the caller's buffer and get hands
// it out. Thread-safe; records no spans or metrics except those of presigning.
class MemoryBlob final : public BlobStore {
public:
    using WallClock = std::chrono::system_clock;

    // Never fails; the secret is examined only when a presign operation runs.
    MemoryBlob(std::string ns, std::string base_url, std::optional<std::string> signing_secret);

    const BlobCommon& common() const noexcept override { return common_; }
    std::string_view provider() const noexcept override { return "memory"; }
    bool durable() const noexcept override { return false; }
    std::string_view caveats() const noexcept override { return "in-process, not durable"; }
    bool completes_inline() const noexcept override { return true; }

    // Each fails only with the key and object-limit errors of the blob rules.
    asio::awaitable<Status> put(std::string key, Bytes data, PutOptions options) override;
    asio::awaitable<Result<BlobBody>> get(std::string key) override;
    asio::awaitable<Result<std::optional<BlobInfo>>> head(std::string key) override;
    asio::awaitable<Result<bool>> del(std::string key) override;
    // Never fails.
    asio::awaitable<Result<BlobListPage>> list(std::string prefix, std::optional<std::string> cursor,
                                               std::uint32_t limit) override;

private:
    struct StoredBlob {
        std::string content_type;
        std::string etag;
        WallClock::time_point last_modified;  // whole seconds
        BlobBody body;
        Meta metadata;
    };
    static BlobInfo info_of(std::string key, const StoredBlob& blob);
    // std::string compares bytes as unsigned char: the order lists page in.
    using Ordered = std::map<std::string, StoredBlob, std::less<>>;
    // With mutex_ held: the object under a stored key, or nullptr.
    StoredBlob* find(const std::string& stored_key);

    const BlobCommon common_;
    mutable std::mutex mutex_;
    Ordered objects_;
    // Every key of objects_, viewing the map's own copy (map nodes never move);
    // keyed per instance, so callers cannot aim collisions at it.
    std::unordered_map<std::string_view, Ordered::iterator, SeededHash> index_;
};

}  // namespace kelto
