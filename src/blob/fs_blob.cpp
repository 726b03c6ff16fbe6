#include "blob/fs_blob.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>

#include <functional>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "blob/blob_meta.hpp"
#include "blob/blob_rows.hpp"
#include "blob/blob_rules.hpp"
#include "blob/blob_spans.hpp"
#include "blob/fs_errors.hpp"
#include "blob/fs_files.hpp"
#include "blob/fs_layout.hpp"
#include "common/keys.hpp"
#include "obs/observe.hpp"
#include "pg/pool.hpp"
#include "pg/row_reader.hpp"
#include "pg/transaction.hpp"
#include "runtime/runtime.hpp"
#include "runtime/spin_gate.hpp"

namespace kelto {
namespace {

constexpr obs::Observer kObserver("keltolib::blob::fs", Primitive::Blob);

constexpr const char* kSelectForUpdate = "SELECT data_ref FROM kelto_fs_blobs WHERE key = $1 FOR UPDATE";
constexpr const char* kAllRefs = "SELECT data_ref FROM kelto_fs_blobs";
// The reference of one key, and of many, as the shared get batcher reads them
// (a bytea `value`): its bytes as stored, unconverted (the database's own
// encoding, so the conversion is none and cannot fail).
constexpr const char* kRef =
    "SELECT convert_to(data_ref, getdatabaseencoding()) AS value FROM kelto_fs_blobs WHERE key = $1";
constexpr const char* kRefs =
    "SELECT key, convert_to(data_ref, getdatabaseencoding()) AS value FROM kelto_fs_blobs WHERE key = ANY($1)";

// Bodies up to this size are read on the runtime worker when the kernel can
// serve them from its caches without waiting (fs_files::read_cached_object_file):
// a copy of this size costs less than the two thread hops of the blocking road.
constexpr std::size_t kCachedReadLimit = 256 << 10;
// And up to this size while the get is the process's only call in flight:
// the worker's copy (some 0.2 ms a MiB) then delays no one, where the hop
// to the blocking pool and back would delay the get.
constexpr std::size_t kAloneCachedReadLimit = 2 << 20;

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

const BlobRowTable& rows_table() { return BlobRowTable::file_bodies(); }

// A blocking-pool task whose body may throw (allocation): the exception
// becomes the error `on_throw` makes instead of escaping into the pool thread.
template <class R, class F>
struct Guarded {
    F body;
    Error (*on_throw)();
    R operator()() noexcept {
        try {
            return body();
        } catch (...) {
            return on_throw();
        }
    }
};

template <class R, class F>
Guarded<R, F> guarded(F body, Error (*on_throw)() = &blob_fs_task_failed) {
    return Guarded<R, F>{std::move(body), on_throw};
}

}  // namespace

FsBlob::FsBlob(std::shared_ptr<pg::Pool> pool, BlobCommon common, std::filesystem::path root, Runtime& runtime)
    : ObservedBlobStore(kObserver, std::move(common)),
      root_(std::move(root)),
      pool_(std::move(pool)),
      runtime_(runtime),
      refs_(pool_, kRef, kRefs),
      runners_(WarmRunners::create(runtime.blocking_pool(), kRunnerLinger, kMaxIdleRunners)),
      recent_refs_(kRecentRefs),
      spares_(std::make_shared<SpareFiles>()) {}

FsBlob::~FsBlob() { runners_->close(); }

asio::awaitable<void> FsBlob::close() {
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

// --- put -------------------------------------------------------------------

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
    auto tend = [root = root_, spares = spares_, stale = std::move(stale), make_batch]() noexcept {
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
    std::lock_guard lock(replaced->mutex);
    replaced->data_ref = std::move(*current);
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

// What the file task of a put that writes alone does before its last flush:
// it sends the runtime worker, long asleep by then, an empty handler, and
// counts its own outcome as due until the task ends. Woken while the disk
// still works, the worker polls until that outcome comes (see Runtime) and
// takes it without the wake-up that would otherwise follow it (a tenth of a
// 4 KiB put here).
void wake_ahead(asio::io_context::executor_type worker, std::optional<SpinGate::Due>& due) {
    due.emplace(SpinGate::process());
    asio::post(worker, [] {});
}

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
    asio::io_context::executor_type worker;
    bool alone;  // no other put of the store was writing when this one began

    Result<std::string> operator()() const {
        std::string etag = hash ? sha256_hex(*body) : std::string();
        std::optional<SpinGate::Due> due;  // until the outcome is handed on
        std::function<void()> wake_worker;
        if (alone) wake_worker = [&] { wake_ahead(worker, due); };
        if (auto written = write(wake_worker); !written) return Result<std::string>(written.error());
        if (auto touched = replaced->settle(root, ref); !touched) return Result<std::string>(touched.error());
        return Result<std::string>(std::move(etag));
    }

    Status write(const std::function<void()>& wake_worker) const {
        if (spare) {
            auto filled = fs_files::write_spare_object_file(root, ref, *body, wake_worker);
            if (!filled) return std::move(filled).error();
            if (*filled) return ok();
            // The spare is gone (with the root, say): its name is still this
            // put's alone, and the long way makes the file under it.
        }
        return fs_files::write_object_file(root, ref, *body, wake_worker);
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
    auto task = guarded<Result<std::string>>(FileTask{root_, std::move(file.ref), file.spare, body, hash_here,
                                                      std::move(replaced), runtime_.executor(),
                                                      writing.at_start() == 1});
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

// --- get, head, delete -----------------------------------------------------

namespace {

// The outcome of a get whose row named a file: its body, or nothing when the
// file is gone (a row without its file counts as absent).
BlobBody found_body(const obs::Span& span, std::optional<Bytes> body) {
    span.record(blob_spans::kHit, body.has_value());
    if (!body) return BlobBody{};
    span.record(blob_spans::kSizeBytes, static_cast<std::uint64_t>(body->size()));
    return std::make_shared<const Bytes>(std::move(*body));
}

Result<BlobBody> read_body(const std::filesystem::path& root, const std::string& data_ref, const obs::Span& span) {
    auto body = fs_files::read_object_file(root, data_ref);
    if (!body) return std::move(body).error();
    return found_body(span, std::move(*body));
}

}  // namespace

asio::awaitable<Result<BlobBody>> FsBlob::get_impl(obs::Span span, std::string key) {
    auto stored = prepare_lookup(common_.ns, key);
    if (!stored) co_return stored.error();
    auto data_ref = co_await refs_.get(std::move(*stored));
    if (!data_ref) co_return data_ref.error();
    if (!*data_ref) {
        span.record(blob_spans::kHit, false);
        co_return BlobBody{};
    }
    if (auto body = fs_files::read_cached_object_file(root_, **data_ref, kCachedReadLimit))
        co_return found_body(span, std::move(body));
    auto read = guarded<Result<BlobBody>>(
        [root = root_, ref = std::move(**data_ref), span] { return read_body(root, ref, span); });
    co_return co_await run_warm<Result<BlobBody>>(runners_, runtime_.executor(), std::move(read));
}

// A lone get's body, read from the file its key's row named when this
// process last saw it, on the runtime worker, while the row itself is being
// read: a read of a large body and the round trip to the server then overlap
// instead of following each other. Used only when the row turns out to name
// that same file (see RecentRefs); otherwise dropped.
struct FsBlob::ReadAhead {
    enum State : int { pending, running, done, dropped };

    explicit ReadAhead(std::string data_ref) noexcept : data_ref(std::move(data_ref)) {}

    // On the runtime worker; nothing when the get no longer wants it.
    void run(const std::filesystem::path& root) noexcept {
        int expected = pending;
        if (!state.compare_exchange_strong(expected, running, std::memory_order_acquire)) return;
        body = fs_files::read_cached_object_file(root, data_ref, kAloneCachedReadLimit);
        state.store(done, std::memory_order_release);
    }

    // The body read ahead when it is that of `row_ref`; otherwise nothing,
    // and a read not yet started never starts.
    std::optional<Bytes> take(const std::string& row_ref) noexcept {
        int expected = pending;
        if (state.compare_exchange_strong(expected, dropped, std::memory_order_acquire)) return std::nullopt;
        if (expected != done || row_ref != data_ref) return std::nullopt;  // still running elsewhere: not waited for
        return std::move(body);
    }
    void drop() noexcept {
        int expected = pending;
        state.compare_exchange_strong(expected, dropped, std::memory_order_relaxed);
    }

    const std::string data_ref;
    std::atomic<int> state{pending};
    std::optional<Bytes> body;
};

// The row's reference arrives on the runtime worker that read it: a body in
// the kernel's caches is read right there (or was, ahead of the row); any
// other is read by a thread of the blocking pool, which hands the outcome on
// itself.
class FsBlob::BodyRead final : public Sink<std::optional<std::string>> {
public:
    // Counts the get among the store's gets before their read from its start.
    BodyRead(FsBlob& store, std::string stored_key, obs::Span span, SinkPtr<BlobBody> next) noexcept
        : store_(store), stored_key_(std::move(stored_key)), span_(std::move(span)), next_(std::move(next)) {
        store_.gets_before_read_.fetch_add(1, std::memory_order_relaxed);
    }
    ~BodyRead() override {
        stop_counting();
        if (ahead_) ahead_->drop();  // abandoned undelivered
    }

    void set_read_ahead(std::shared_ptr<ReadAhead> ahead) noexcept { ahead_ = std::move(ahead); }
    // The caller reads the file `data_ref` (of `size` bytes) itself: when the
    // row names it, no body is read here.
    void set_held(std::string data_ref, std::size_t size) {
        held_ref_ = std::move(data_ref);
        held_size_ = size;
    }

    void deliver(Result<std::optional<std::string>> data_ref) override {
        const bool alone = stop_counting() && SpinGate::process().idle();
        std::optional<Bytes> read_ahead;
        if (ahead_ && data_ref && *data_ref) read_ahead = ahead_->take(**data_ref);
        ahead_.reset();
        if (!data_ref) return next_->deliver(std::move(data_ref).error());
        if (!*data_ref) {
            store_.recent_refs_.forget(stored_key_);
            span_.record(blob_spans::kHit, false);
            return next_->deliver(BlobBody{});
        }
        store_.recent_refs_.remember(stored_key_, **data_ref);
        if (read_ahead) return next_->deliver(found_body(span_, std::move(read_ahead)));
        if (held_ref_ && **data_ref == *held_ref_) {
            span_.record(blob_spans::kHit, true);
            span_.record(blob_spans::kSizeBytes, static_cast<std::uint64_t>(held_size_));
            return next_->deliver(BlobStore::guessed_body());
        }
        const std::size_t limit = alone ? kAloneCachedReadLimit : kCachedReadLimit;
        if (auto body = fs_files::read_cached_object_file(store_.root_, **data_ref, limit))
            return next_->deliver(found_body(span_, std::move(body)));
        // Abandoned unrun (the pool stopped), the task drops `next` undelivered.
        store_.runners_->submit(
            std::make_unique<OnPool>(store_.root_, std::move(**data_ref), std::move(span_), std::move(next_)));
    }

    // Whether this is the store's only get before its read (it may start
    // reading ahead then).
    bool only_get() const noexcept { return store_.gets_before_read_.load(std::memory_order_relaxed) == 1; }

private:
    struct OnPool final : WarmRunners::Task {
        OnPool(std::filesystem::path root, std::string data_ref, obs::Span span, SinkPtr<BlobBody> next) noexcept
            : root(std::move(root)), data_ref(std::move(data_ref)), span(std::move(span)), next(std::move(next)) {}
        std::filesystem::path root;
        std::string data_ref;
        obs::Span span;
        SinkPtr<BlobBody> next;
        // Delivers in run(): the next step may build the caller's object
        // here, which a runner counted idle would hold up its next task for.
        void run() noexcept override {
            std::optional<Result<BlobBody>> outcome;
            try {
                outcome.emplace(read_body(root, data_ref, span));
            } catch (...) {
                outcome.emplace(blob_fs_task_failed());
            }
            next->deliver(std::move(*outcome));
        }
        void finish() noexcept override {}
    };

    // Whether this was the store's only get before its read; counts it out
    // (once).
    bool stop_counting() noexcept {
        if (!counted_) return false;
        counted_ = false;
        return store_.gets_before_read_.fetch_sub(1, std::memory_order_relaxed) == 1;
    }

    FsBlob& store_;
    const std::string stored_key_;
    obs::Span span_;
    SinkPtr<BlobBody> next_;
    std::shared_ptr<ReadAhead> ahead_;
    std::optional<std::string> held_ref_;
    std::size_t held_size_ = 0;
    bool counted_ = true;
};

class FsBlob::FileGuess final : public GuessedBody {
public:
    FileGuess(std::string data_ref, fs_files::OpenObjectFile file) noexcept
        : data_ref(std::move(data_ref)), file_(std::move(file)) {}
    std::size_t size() const noexcept override { return file_.size(); }
    Status read_into(char* into) const noexcept override { return file_.read_into(into); }

    const std::string data_ref;

private:
    fs_files::OpenObjectFile file_;
};

// Posts the read ahead before the lookup starts: it runs on this worker as
// soon as the lookup's statement is out and the worker would wait for the
// reply (counted as queued work, it keeps the worker from polling for it).
asio::awaitable<void> FsBlob::read_ahead_then(std::filesystem::path root,
                                             std::shared_ptr<ReadAhead> ahead, asio::awaitable<void> lookup) {
    auto& gate = SpinGate::process();
    if (gate.idle()) {
        // Counted out when it runs or is dropped unrun (the runtime stopped).
        struct Counted {
            explicit Counted(SpinGate& g) noexcept : gate(&g) { gate->queued(); }
            Counted(Counted&& o) noexcept : gate(std::exchange(o.gate, nullptr)) {}
            ~Counted() {
                if (gate) gate->taken();
            }
            SpinGate* gate;
        };
        // (Named, and posted outside any co_await expression: GCC 12
        // destroys temporaries in one twice.)
        const auto executor = co_await asio::this_coro::executor;
        auto run = [root = std::move(root), ahead, counted = Counted(gate)]() mutable {
            const Counted taken = std::move(counted);
            ahead->run(root);
        };
        asio::post(executor, std::move(run));
    }
    co_await std::move(lookup);
}

std::optional<asio::awaitable<void>> FsBlob::get_then(std::string key, SinkPtr<BlobBody> sink) {
    return start_get(std::move(key), std::move(sink), nullptr);
}

std::optional<asio::awaitable<void>> FsBlob::get_then_guessed(std::string key, SinkPtr<BlobBody> sink,
                                                              std::shared_ptr<const GuessedBody> guess) {
    return start_get(std::move(key), std::move(sink), dynamic_cast<const FileGuess*>(guess.get()));
}

std::shared_ptr<const GuessedBody> FsBlob::guess_body(std::string_view key, std::size_t min_size) {
    if (gets_before_read_.load(std::memory_order_relaxed) != 0 || !SpinGate::process().idle()) return nullptr;
    try {
        auto stored = prepare_lookup(common_.ns, key);
        if (!stored) return nullptr;
        auto ref = recent_refs_.find(*stored);
        if (!ref) return nullptr;
        auto file = fs_files::open_cached_object_file(root_, *ref, min_size, kAloneCachedReadLimit);
        if (!file) return nullptr;
        return std::make_shared<const FileGuess>(std::move(*ref), std::move(*file));
    } catch (...) {
        return nullptr;  // out of memory: no guess
    }
}

// A get whose caller reads `guess` itself reads nothing ahead: that is the
// caller's read.
std::optional<asio::awaitable<void>> FsBlob::start_get(std::string key, SinkPtr<BlobBody> sink,
                                                       const FileGuess* guess) {
    const obs::Field fields[] = {{blob_spans::kKeyHash, obs::hashed(key)}, obs::Field(blob_spans::kHit),
                                 obs::Field(blob_spans::kSizeBytes)};
    auto [span, observed] = kObserver.span_and_sink("get", fields, std::move(sink));
    auto stored = prepare_lookup(common_.ns, key);
    if (!stored) {
        observed->deliver(std::move(stored).error());
        return std::nullopt;
    }
    auto read = std::make_unique<BodyRead>(*this, *stored, std::move(span), std::move(observed));
    std::shared_ptr<ReadAhead> ahead;
    if (guess) {
        read->set_held(guess->data_ref, guess->size());
    } else if (read->only_get()) {
        if (auto recent = recent_refs_.find(*stored)) {
            ahead = std::make_shared<ReadAhead>(std::move(*recent));
            read->set_read_ahead(ahead);
        }
    }
    auto lookup = refs_.get_then(std::move(*stored), std::move(read));
    if (!lookup || !ahead) return lookup;
    return read_ahead_then(root_, std::move(ahead), std::move(*lookup));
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

// --- maintain: the orphan sweep --------------------------------------------

asio::awaitable<Status> FsBlob::maintain() {
    pg::Params params{};
    auto rows = co_await pool_->query(kAllRefs, std::move(params));
    std::unordered_set<std::string> referenced;
    if (rows) referenced.reserve(static_cast<std::size_t>(rows->size()));
    auto read = pg::each<std::string>(std::move(rows), [&](std::string ref) { referenced.insert(std::move(ref)); });
    if (!read) co_return std::move(read).error();
    auto sweep = guarded<Status>([root = root_, refs = std::move(referenced), now = std::chrono::system_clock::now()] {
        return fs_files::sweep_orphans(root, refs, now);
    });
    co_return co_await runtime_.run_blocking(std::move(sweep));
}

}  // namespace kelto
