// The durable blob store whose bodies are files under a root directory and
// whose attributes are rows of kelto_fs_blobs. Files are written (and flushed)
// before the row naming them commits; a replaced file stays until the orphan
// sweep (maintain) removes it more than an hour after it was last touched.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "blob/fs_files.hpp"
#include "blob/observed_blob_store.hpp"
#include "blob/recent_refs.hpp"
#include "blob/spare_files.hpp"
#include "pg/get_batcher.hpp"
#include "runtime/warm_runners.hpp"

namespace kelto::pg {
class Pool;
class Transaction;
}  // namespace kelto::pg

namespace kelto {

class Runtime;
struct BlobRowWrite;

// Thread-safe: holds nothing mutable but counts of puts and gets in flight
// and the files keys' rows named when last seen (RecentRefs). Every file
// operation that may wait for the disk runs as a task on the runtime's
// blocking pool; a task already started runs to its end when the caller is
// cancelled, and its result is dropped. Only a read the kernel's caches can
// serve whole runs on a runtime worker (fs_files::read_cached_object_file);
// a guessed body (guess_body) is read by the caller, on its own thread. A
// put costs two statements (the row read while the file is written, one
// conditional upsert), or the locked transaction when another writer
// changed the row meanwhile. Puts in quick succession write into empty files
// made ahead for them (SpareFiles), which close() removes.
// Its spans' target is "keltolib::blob::fs".
class FsBlob final : public ObservedBlobStore {
public:
    // Makes `root` absolute against the working directory of this moment (a
    // later change of directory does not move the store) and creates it with
    // its missing ancestors, on the blocking pool. Fails: Config "could not
    // create blob root directory: ...". The runtime must outlive the store.
    static asio::awaitable<Result<std::shared_ptr<FsBlob>>> create(std::shared_ptr<pg::Pool> pool, std::string ns,
                                                                   std::optional<std::string> signing_secret,
                                                                   std::string base_url, std::string root,
                                                                   Runtime& runtime);
    static asio::awaitable<Result<std::shared_ptr<FsBlob>>> create(std::shared_ptr<pg::Pool> pool, std::string ns,
                                                                   std::optional<std::string> signing_secret,
                                                                   std::string base_url, std::string root);

    // Lets the store's lingering pool threads go at once, and removes the
    // spares left, on the blocking pool; later puts make none. Without it the
    // threads linger for a moment and the spares stay, empty, for the sweep.
    asio::awaitable<void> close() override;

    std::string_view provider() const noexcept override { return "filesystem"; }
    bool durable() const noexcept override { return true; }
    std::string_view caveats() const noexcept override {
        return "local-dir, shared-mount-for-multi-replica, put-not-atomic-with-app-sql";
    }
    // The orphan sweep. Fails: a mapped database error (nothing removed), or
    // "blob filesystem error" when a directory cannot be read to its end.
    asio::awaitable<Status> maintain() override;

    // get() without a coroutine of the caller's: the row's reference comes
    // through the shared get batcher, and the runtime worker that read it
    // reads a body the kernel holds in its caches at once; any other body is
    // read, and handed on, by a thread of the blocking pool. A get whose
    // caller went away runs to its end. The store must outlive the delivery.
    bool hands_gets_off() const noexcept override { return true; }
    std::optional<asio::awaitable<void>> get_then(std::string key, SinkPtr<BlobBody> sink) override;
    // The file a key's row named when this store last saw it (put or got),
    // open, when it is in the kernel's caches, its size lies between
    // `min_size` and 2 MiB, and no other call of the process is in flight.
    std::shared_ptr<const GuessedBody> guess_body(std::string_view key, std::size_t min_size) override;
    // get_then that reads no body when the row names the guessed file.
    std::optional<asio::awaitable<void>> get_then_guessed(std::string key, SinkPtr<BlobBody> sink,
                                                          std::shared_ptr<const GuessedBody> guess) override;

    // Empty files made ahead, ready for the next puts (see SpareFiles).
    std::size_t spares_ready() const { return spares_->size(); }
    // Spares are being made or removed beneath the root, on the blocking pool.
    bool tending_spares() const noexcept { return tending_->load() > 0; }

    // The absolute root every file lives under. Never changes.
    const std::filesystem::path& root() const noexcept { return root_; }

private:
    FsBlob(std::shared_ptr<pg::Pool> pool, BlobCommon common, std::filesystem::path root, Runtime& runtime);

    // Each fails with the blob rules' key and limit errors before any storage
    // access, a mapped database error, or Backend "blob filesystem error".
    asio::awaitable<Status> put_impl(obs::Span span, std::string key, Bytes data, PutOptions options) override;
    asio::awaitable<Result<BlobBody>> get_impl(obs::Span span, std::string key) override;
    asio::awaitable<Result<std::optional<BlobInfo>>> head_impl(obs::Span span, std::string key) override;
    asio::awaitable<Result<bool>> del_impl(obs::Span span, std::string key) override;
    asio::awaitable<Result<BlobListPage>> list_impl(obs::Span span, std::string prefix,
                                                    std::optional<std::string> cursor,
                                                    std::uint32_t limit) override;

    class BodyRead;   // the second step of a handed-off get
    class FileGuess;  // what guess_body gives
    std::optional<asio::awaitable<void>> start_get(std::string key, SinkPtr<BlobBody> sink,
                                                   const FileGuess* guess);
    struct Replaced;  // what a put learns of the file it replaces
    struct FileTask;  // the blocking-pool task that writes a put's file
    struct PutFile {
        std::string ref;
        bool spare;  // an empty file made ahead (SpareFiles)
    };
    Result<PutFile> file_for_put();
    void tend_spares(std::vector<std::string> stale, bool make_batch);
    asio::awaitable<Status> find_replaced(std::string stored_key, std::shared_ptr<Replaced> replaced);
    asio::awaitable<Result<std::string>> write_file(PutFile file, Bytes data, std::shared_ptr<Replaced> replaced);
    asio::awaitable<Status> touch_replaced(std::optional<std::string> data_ref);
    asio::awaitable<Status> commit_row(std::string stored_key, std::string data_ref, std::string content_type,
                                       std::string etag, std::string metadata_json, std::int64_t size);
    asio::awaitable<Status> replace_row(pg::Transaction& tx, BlobRowWrite row, const std::string& data_ref);
    asio::awaitable<Result<bool>> file_exists(std::string data_ref);

    // Every file operation, on whichever thread, looks the root up by this
    // path when it runs: one view of the root, whatever is moved, re-pointed
    // or mounted there meanwhile.
    const std::filesystem::path root_;
    std::shared_ptr<pg::Pool> pool_;
    Runtime& runtime_;
    // The reference a key's row holds: gets and puts at once share statements.
    const pg::GetBatcher refs_;
    // Puts in their file stage now: how a large body is hashed.
    std::atomic<int> writing_{0};
    // Gets started and not yet at their body's read: whether a large cached
    // body is read on the runtime worker.
    std::atomic<int> gets_before_read_{0};
    // The file work of puts and gets, each on the pool thread that finished
    // such work last (see WarmRunners).
    const std::shared_ptr<WarmRunners> runners_;
    // The file each key's row named when last seen here: what guess_body
    // offers a lone large get's caller to read while the row is read.
    RecentRefs recent_refs_;
    // Empty files made ahead for puts; shared with the pool tasks that make
    // and remove them.
    const std::shared_ptr<SpareFiles> spares_;
    // Tasks tending to the spares, started and not yet ended (shared with
    // them: they may outlive the store).
    const std::shared_ptr<std::atomic<int>> tending_;
};

}  // namespace kelto
