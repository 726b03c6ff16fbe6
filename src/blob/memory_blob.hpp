// The in-process blob store: one hash map behind one lock, private to the
// process and lost with it.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "blob/blob_store.hpp"
#include "common/seeded_hash.hpp"

namespace kelto {

// Every operation validates first, then does its work in one critical section
// that never spans a suspension; operations complete without suspending.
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

    const BlobCommon common_;
    mutable std::mutex mutex_;
    // Keyed per instance, so the map's order tells nothing and cannot be steered.
    std::unordered_map<std::string, StoredBlob, SeededHash> objects_;
};

}  // namespace kelto
