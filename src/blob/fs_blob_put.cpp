// The filesystem blob store's put: the body's file written and flushed while
// the key's row is read, then the row replaced.
#include "blob/fs_blob.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>

#include <mutex>
#include <utility>

#include "blob/blob_meta.hpp"
#include "blob/blob_rows.hpp"
#include "blob/blob_rules.hpp"
#include "blob/blob_spans.hpp"
#include "blob/fs_blob_parts.hpp"
#include "blob/fs_errors.hpp"
#include "blob/fs_files.hpp"
#include "blob/fs_layout.hpp"
#include "common/keys.hpp"
#include "pg/row_reader.hpp"
#include "pg/transaction.hpp"
#include "runtime/runtime.hpp"

namespace kelto {

using namespace fs_blob_parts;

namespace {

constexpr const char* kSelectForUpdate = "SELECT data_ref FROM kelto_fs_blobs WHERE key = $1 FOR UPDATE";

}  // namespace

// The file a put replaces, as the lookup of the key's row finds it while the
// put's own file is being written. A task of the put's file work touches it
// when the answer came first (`settled`); otherwise the put touches it once
// both are done.
struct FsBlob::Replaced {
    std::mutex mutex;
    bool known = false;                   // the lookup has answered
    std::optional<std::string> data_ref;  // the row's reference then; none: no row
    bool claimed = false;                 // a task has taken the touch on
    bool settled = false;                 // it is touched (or there was nothing to touch)

    // On the blocking pool: touches the file if the answer is in and no other
    // task has taken that on. Fails as the touch does.
    Status settle(const std::filesystem::path& root, std::string_view own_ref);
};

namespace {

// Keeps the file a reference names from the sweep for another hour: the row
// is about to stop naming it, and a reader may have resolved it just before.
// A reference of a foreign shape names no file of ours and none the sweep
// would remove: there is nothing to protect.
Status touch_if_ours(const std::filesystem::path& root, const std::optional<std::string>& data_ref,
                     std::string_view own_ref) {
    if (!data_ref || *data_ref == own_ref || !fs_layout::is_data_ref(*data_ref)) return ok();
    return fs_files::touch_object_file(root, *data_ref);
}

}  // namespace

Status FsBlob::Replaced::settle(const std::filesystem::path& root, std::string_view own_ref) {
    std::optional<std::string> old;
    {
        std::lock_guard lock(mutex);
        if (!known || claimed) return ok();
        claimed = true;
        old = data_ref;
    }
    // Outside the lock: the lookup takes it on a runtime worker.
    if (auto touched = touch_if_ours(root, old, own_ref); !touched) return touched;
    std::lock_guard lock(mutex);
    settled = true;
    return ok();
}

// A spare when one is left, else a fresh name; the spares are tended to on
// the blocking pool, out of the put's way.
Result<FsBlob::PutFile> FsBlob::file_for_put() {
    auto taken = spares_->take(SpareFiles::Clock::now());
    tend_spares(std::move(taken.stale), taken.make_batch);
    if (taken.ref) return PutFile{std::move(*taken.ref), true};
    auto fresh = fs_layout::new_data_ref();
    if (!fresh) return fresh.error();
    return PutFile{std::move(*fresh), false};
}

void FsBlob::tend_spares(std::vector<std::string> stale, bool make_batch) {
    if (stale.empty() && !make_batch) return;
    // Counted from now until the task has ended or is dropped unrun.
    std::shared_ptr<void> counted(nullptr, [tending = tending_](void*) { --*tending; });
    ++*tending_;
    auto tend = [root = root_, spares = spares_, stale = std::move(stale), make_batch,
                 counted = std::move(counted)]() mutable noexcept {
        const auto ended = std::move(counted);
        for (const auto& ref : stale) fs_files::remove_object_file(root, ref);
        if (!make_batch) return;
        try {
            const auto began = SpareFiles::Clock::now();
            auto refs = fs_layout::new_data_refs_in_one_shard(SpareFiles::kBatch);
            if (!refs || !fs_files::make_spare_files(root, *refs)) {
                spares->failed();
                return;
            }
            for (const auto& ref : spares->made(std::move(*refs), began)) fs_files::remove_object_file(root, ref);
        } catch (...) {
            spares->failed();  // out of memory: files made are orphans for the sweep
        }
    };
    try {
        asio::post(runtime_.blocking_pool(), std::move(tend));
    } catch (...) {
        if (make_batch) spares_->failed();
    }
}

asio::awaitable<Status> FsBlob::put_impl(obs::Span span, std::string key, Bytes data, PutOptions options) {
    using namespace asio::experimental::awaitable_operators;
    if (auto bad = check_blob_key(key)) co_return *bad;
    if (auto bad = check_object_limits(data.size(), options)) co_return *bad;
    auto metadata = meta_to_json(options.metadata);
    if (!metadata) co_return metadata.error();
    auto file = file_for_put();
    if (!file) co_return file.error();
    const std::string data_ref = file->ref;
    const auto size = static_cast<std::int64_t>(data.size());
    std::string stored_key = blob_namespaced_key(common_.ns, key);

    // The key's row is read while the file is written and flushed, so the
    // read costs the put no time of its own. The file's task starts first:
    // it is handed to the blocking pool at once, while the lookup may keep
    // the worker polling for its reply (and would hold the write back).
    auto replaced = std::make_shared<Replaced>();
    auto [etag, found] =
        co_await (write_file(std::move(*file), std::move(data), replaced) && find_replaced(stored_key, replaced));
    if (!etag) co_return etag.error();
    if (!found) co_return found.error();
    span.record(blob_spans::kEtag, *etag);
    if (!replaced->settled) {
        if (auto touched = co_await touch_replaced(replaced->data_ref); !touched) co_return touched;
    }

    // One statement replaces the row if it still names the file just
    // touched: the common put costs two statements and no transaction.
    std::string content_type = resolve_content_type(options);
    BlobRowWrite row{stored_key, data_ref, content_type, *etag, *metadata, size};
    auto swapped = co_await rows_table().upsert_if(*pool_, std::move(row), std::move(replaced->data_ref));
    if (!swapped) co_return swapped.error();
    if (!*swapped) {
        // Another put or a delete changed the row meanwhile: the long way,
        // under the row's lock.
        auto committed = co_await commit_row(stored_key, data_ref, std::move(content_type), std::move(*etag),
                                             std::move(*metadata), size);
        if (!committed) co_return committed;
    }
    recent_refs_.remember(stored_key, data_ref);
    co_return ok();
}

asio::awaitable<Status> FsBlob::find_replaced(std::string stored_key, std::shared_ptr<Replaced> replaced) {
    auto current = co_await refs_.get(std::move(stored_key));
    if (!current) co_return current.error();
    std::optional<std::string> data_ref;
    if (*current) {
        auto ref = FileRef::parse(std::move(**current));
        if (!ref) co_return ref.error();
        data_ref = std::move(ref->data_ref);
    }
    std::lock_guard lock(replaced->mutex);
    replaced->data_ref = std::move(data_ref);
    replaced->known = true;
    co_return ok();
}

namespace {

// From this size, and while few puts are writing at once, a body is hashed
// (its entity tag) by a second thread of the blocking pool while the first
// writes and flushes it: the hash, some 0.6 ms a MiB, then hides behind the
// disk. With more puts writing, the cores already have hashes and flushes of
// their own to do, and one thread per put keeps the pool's threads for puts.
constexpr std::size_t kHashApartFrom = 64 << 10;
constexpr int kHashApartWhileWriting = 2;

// Counts a put's file stage while alive.
class Writing {
public:
    explicit Writing(std::atomic<int>& count) noexcept
        : count_(count), at_start_(count.fetch_add(1, std::memory_order_relaxed) + 1) {}
    ~Writing() { count_.fetch_sub(1, std::memory_order_relaxed); }
    Writing(const Writing&) = delete;
    Writing& operator=(const Writing&) = delete;
    int at_start() const noexcept { return at_start_; }

private:
    std::atomic<int>& count_;
    const int at_start_;
};

}  // namespace

// Writes and flushes a put's file, then touches the file it replaces if the
// row's answer is in; hashes the body first when `hash` says so. The entity
// tag (empty when not hashed here), or the failure.
struct FsBlob::FileTask {
    std::filesystem::path root;
    std::string ref;
    bool spare;  // `ref` names an empty spare made ahead
    std::shared_ptr<const Bytes> body;
    bool hash;
    std::shared_ptr<Replaced> replaced;

    Result<std::string> operator()() const {
        std::string etag = hash ? sha256_hex(*body) : std::string();
        if (auto written = write(); !written) return Result<std::string>(written.error());
        if (auto touched = replaced->settle(root, ref); !touched) return Result<std::string>(touched.error());
        return Result<std::string>(std::move(etag));
    }

    Status write() const {
        if (spare) {
            auto filled = fs_files::write_spare_object_file(root, ref, *body);
            if (!filled) return std::move(filled).error();
            if (*filled) return ok();
            // The spare is gone (with the root, say): its name is still this
            // put's alone, and the long way makes the file under it.
        }
        return fs_files::write_object_file(root, ref, *body);
    }
};

// The file of a put, on the blocking pool (see FileTask). Its tasks own the
// body, so a cancelled caller cannot pull it away. The entity tag, or the
// failure.
asio::awaitable<Result<std::string>> FsBlob::write_file(PutFile file, Bytes data, std::shared_ptr<Replaced> replaced) {
    using namespace asio::experimental::awaitable_operators;
    auto body = std::make_shared<const Bytes>(std::move(data));
    const Writing writing(writing_);
    // (Tasks are built as named objects: GCC 12 destroys aggregate
    // temporaries inside a co_await expression twice.)
    const bool hash_here = body->size() < kHashApartFrom || writing.at_start() > kHashApartWhileWriting;
    auto task = guarded<Result<std::string>>(
        FileTask{root_, std::move(file.ref), file.spare, body, hash_here, std::move(replaced)});
    if (hash_here) co_return co_await run_warm<Result<std::string>>(runners_, runtime_.executor(), std::move(task));
    // The hash is done long before the flushes: it touches the replaced file
    // too when it can, out of the write's way.
    auto hash = guarded<Result<std::string>>([body, root = root_, ref = task.body.ref, replaced = task.body.replaced] {
        std::string etag = sha256_hex(*body);
        if (auto touched = replaced->settle(root, ref); !touched) return Result<std::string>(touched.error());
        return Result<std::string>(std::move(etag));
    });
    auto [written, etag] = co_await (run_warm<Result<std::string>>(runners_, runtime_.executor(), std::move(task)) &&
                                     run_warm<Result<std::string>>(runners_, runtime_.executor(), std::move(hash)));
    if (!written) co_return written.error();
    co_return etag;
}

asio::awaitable<Status> FsBlob::touch_replaced(std::optional<std::string> data_ref) {
    if (!data_ref) co_return ok();
    auto touch = guarded<Status>([root = root_, ref = std::move(data_ref)] { return touch_if_ours(root, ref, {}); },
                                 &blob_fs_touch_task_failed);
    co_return co_await runtime_.run_blocking(std::move(touch));
}

// The row of a put whose file is already on disk, the long way: lock the
// key's row, keep the file it names out of the sweep's reach for another
// hour, point the row at the new file, commit.
asio::awaitable<Status> FsBlob::commit_row(std::string stored_key, std::string data_ref, std::string content_type,
                                           std::string etag, std::string metadata_json, std::int64_t size) {
    auto tx = co_await pg::Transaction::begin(*pool_);
    if (!tx) co_return std::move(tx).error();
    BlobRowWrite row{std::move(stored_key), data_ref, std::move(content_type), std::move(etag),
                     std::move(metadata_json), size};
    auto outcome = co_await replace_row(*tx, std::move(row), data_ref);
    co_return co_await tx->finish(std::move(outcome));
}

asio::awaitable<Status> FsBlob::replace_row(pg::Transaction& tx, BlobRowWrite row, const std::string& data_ref) {
    auto current = pg::first<std::string>(co_await tx.query(kSelectForUpdate, row.stored_key));
    if (!current) co_return std::move(current).error();
    if (*current && **current != data_ref) {
        if (auto touched = co_await touch_replaced(std::move(*current)); !touched) co_return touched;
    }
    co_return pg::done(co_await tx.query(rows_table().upsert_sql(), BlobRowTable::upsert_params(std::move(row))));
}

}  // namespace kelto
