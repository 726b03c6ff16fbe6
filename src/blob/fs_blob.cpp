// The store's construction, close, head, delete and list. Its puts are in
// fs_blob_put.cpp, its gets in fs_blob_get.cpp, its sweep in fs_blob_sweep.cpp.
#include "blob/fs_blob.hpp"

#include <utility>

#include "blob/blob_rows.hpp"
#include "blob/blob_rules.hpp"
#include "blob/blob_spans.hpp"
#include "blob/fs_blob_parts.hpp"
#include "blob/fs_errors.hpp"
#include "blob/fs_files.hpp"
#include "runtime/runtime.hpp"

namespace kelto {

using namespace fs_blob_parts;

namespace {

// The reference of one key, and of many, as the shared get batcher reads them
// (a bytea `value`, see FileRef::parse): the recorded size, then the
// reference's bytes as stored, unconverted (the database's own encoding, so
// the conversion is none and cannot fail).
constexpr const char* kRef =
    "SELECT int8send(size) || convert_to(data_ref, getdatabaseencoding()) AS value FROM kelto_fs_blobs "
    "WHERE key = $1";
constexpr const char* kRefs =
    "SELECT key, int8send(size) || convert_to(data_ref, getdatabaseencoding()) AS value FROM kelto_fs_blobs "
    "WHERE key = ANY($1)";

// How long a pool thread that did a put's or a get's file work waits for the
// next before it goes back to the pool. A thread woken at once runs the
// next file task on a core that is still awake: on the virtual machine this
// was tuned on, a put's two flushes took 0.25 ms from the thread that
// flushed last and 0.5-0.75 ms from the pool's longest-idle thread.
constexpr std::chrono::milliseconds kRunnerLinger{50};
// Two wait at most (a put's file and its hash): puts and gets in crowds keep
// threads awake anyway, and must not keep the pool's threads from the rest
// of the process's blocking work.
constexpr std::size_t kMaxIdleRunners = 2;

// Keys whose file a lone get may read while their row is read: the last this
// many the process saw, a few hundred KiB of names at most.
constexpr std::size_t kRecentRefs = 4096;

}  // namespace

FsBlob::FsBlob(std::shared_ptr<pg::Pool> pool, BlobCommon common, std::filesystem::path root, Runtime& runtime)
    : ObservedBlobStore(kObserver, std::move(common)),
      root_(std::move(root)),
      pool_(std::move(pool)),
      runtime_(runtime),
      refs_(pool_, kRef, kRefs),
      runners_(WarmRunners::create(runtime.blocking_pool(), kRunnerLinger, kMaxIdleRunners)),
      recent_refs_(kRecentRefs),
      spares_(std::make_shared<SpareFiles>()),
      tending_(std::make_shared<std::atomic<int>>(0)) {}

asio::awaitable<void> FsBlob::close() {
    // Lingering runners go back to the pool at once rather than after their
    // linger; later file work (a call still in flight) gets runners of its own.
    runners_->close();
    std::vector<std::string> left;
    try {
        left = spares_->close();
    } catch (...) {
        // Out of memory: the spares are left to the sweep.
    }
    if (left.empty()) co_return;
    auto remove = guarded<Status>([root = root_, refs = std::move(left)] {
        for (const auto& ref : refs) fs_files::remove_object_file(root, ref);
        return ok();
    });
    // A failure leaves the rest to the sweep, as a crash would.
    co_await runtime_.run_blocking(std::move(remove));
}

asio::awaitable<Result<std::shared_ptr<FsBlob>>> FsBlob::create(std::shared_ptr<pg::Pool> pool, std::string ns,
                                                                 std::optional<std::string> signing_secret,
                                                                 std::string base_url, std::string root,
                                                                 Runtime& runtime) {
    auto task = guarded<Result<std::filesystem::path>>(
        [root = std::move(root)] { return fs_files::create_blob_root(root); },
        [] { return Error::config("could not create blob root directory: background task failed"); });
    auto made = co_await runtime.run_blocking(std::move(task));
    if (!made) co_return made.error();
    BlobCommon common{std::move(ns), std::move(base_url), std::move(signing_secret)};
    co_return std::shared_ptr<FsBlob>(new FsBlob(std::move(pool), std::move(common), std::move(*made), runtime));
}

asio::awaitable<Result<std::shared_ptr<FsBlob>>> FsBlob::create(std::shared_ptr<pg::Pool> pool, std::string ns,
                                                                 std::optional<std::string> signing_secret,
                                                                 std::string base_url, std::string root) {
    co_return co_await create(std::move(pool), std::move(ns), std::move(signing_secret), std::move(base_url),
                              std::move(root), Runtime::shared());
}

asio::awaitable<Result<bool>> FsBlob::file_exists(std::string data_ref) {
    auto check = guarded<Result<bool>>(
        [root = root_, ref = std::move(data_ref)] { return fs_files::object_file_exists(root, ref); });
    co_return co_await runtime_.run_blocking(std::move(check));
}

asio::awaitable<Result<std::optional<BlobInfo>>> FsBlob::head_impl(obs::Span span, std::string key) {
    auto stored = prepare_lookup(common_.ns, key);
    if (!stored) co_return stored.error();
    auto row = co_await rows_table().head(*pool_, std::move(*stored));
    if (!row) co_return row.error();
    if (!*row) {
        span.record(blob_spans::kHit, false);
        co_return std::optional<BlobInfo>{};
    }
    auto exists = co_await file_exists(std::move((*row)->data_ref));
    if (!exists) co_return exists.error();
    span.record(blob_spans::kHit, *exists);
    if (!*exists) co_return std::optional<BlobInfo>{};
    (*row)->info.key = std::move(key);
    co_return std::optional<BlobInfo>(std::move((*row)->info));
}

asio::awaitable<Result<bool>> FsBlob::del_impl(obs::Span span, std::string key) {
    auto stored = prepare_lookup(common_.ns, key);
    if (!stored) co_return stored.error();
    recent_refs_.forget(*stored);
    auto removed = co_await rows_table().remove(*pool_, std::move(*stored));
    if (!removed) co_return removed.error();
    span.record(blob_spans::kHit, removed->has_value());
    if (!*removed) co_return false;
    // The row is gone: whatever happens to the file now, the object is deleted
    // (a file left behind is an orphan for the sweep).
    if (!(*removed)->empty()) {
        auto remove = [root = root_, ref = std::move(**removed)]() noexcept {
            fs_files::remove_object_file(root, ref);
            return true;
        };
        co_await runtime_.run_blocking(std::move(remove));
    }
    co_return true;
}

// --- list ------------------------------------------------------------------

asio::awaitable<Result<BlobListPage>> FsBlob::list_impl(obs::Span span, std::string prefix,
                                                        std::optional<std::string> cursor, std::uint32_t limit) {
    ListQuery query = prepare_list(common_.ns, prefix, std::move(cursor), limit);
    const auto limit_clamped = query.limit;
    auto rows = co_await rows_table().select_page(*pool_, std::move(query));
    if (!rows) co_return rows.error();

    // The cursor follows the selection, before rows without a file are dropped.
    BlobListPage page;
    if (!rows->empty() && rows->size() == limit_clamped) page.cursor = rows->back().stored_key;
    for (auto& row : *rows) {
        auto exists = co_await file_exists(std::move(row.data_ref));
        if (!exists) co_return exists.error();
        if (!*exists) continue;
        row.info.key = blob_strip_namespace(common_.ns, row.stored_key);
        page.items.push_back(std::move(row.info));
    }
    span.record(blob_spans::kListReturned, static_cast<std::uint64_t>(page.items.size()));
    co_return page;
}

}  // namespace kelto
