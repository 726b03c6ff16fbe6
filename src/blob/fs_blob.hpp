// The durable blob store whose bodies are files under a root directory and
// whose attributes are rows of kelto_fs_blobs. Files are written (and flushed)
// before the row naming them commits; a replaced file stays until the orphan
// sweep (maintain) removes it more than an hour after it was last touched.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "blob/fs_files.hpp"
#include "blob/observed_blob_store.hpp"
#include "kv/get_batcher.hpp"

namespace kelto::pg {
class Pool;
}

namespace kelto {

class Runtime;

// Thread-safe: holds nothing mutable. Every file operation runs as a task on
// the runtime's blocking pool; a task already started runs to its end when
// the caller is cancelled, and its result is dropped. Its spans' target is
// "keltolib::blob::fs".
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

    // The absolute root every file lives under. Never changes.
    const std::filesystem::path& root() const noexcept { return root_; }

private:
    FsBlob(std::shared_ptr<pg::Pool> pool, BlobCommon common, std::filesystem::path root, fs_files::RootDir root_dir,
           Runtime& runtime);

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
    struct Replaced;  // what a put learns of the file it replaces
    asio::awaitable<Status> find_replaced(std::string stored_key, std::shared_ptr<Replaced> replaced);
    asio::awaitable<Result<std::string>> write_file(std::string data_ref, Bytes data,
                                                   std::shared_ptr<Replaced> replaced);
    asio::awaitable<Status> touch_replaced(std::optional<std::string> data_ref);
    asio::awaitable<Status> commit_row(std::string stored_key, std::string data_ref, std::string content_type,
                                       std::string etag, std::string metadata_json, std::int64_t size);
    asio::awaitable<Result<bool>> file_exists(std::string data_ref);

    const std::filesystem::path root_;
    const fs_files::RootDir root_dir_;  // for the reads a runtime worker makes
    std::shared_ptr<pg::Pool> pool_;
    Runtime& runtime_;
    // The reference a key's row holds: gets and puts at once share statements.
    const GetBatcher refs_;
};

}  // namespace kelto
