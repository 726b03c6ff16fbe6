// The blocking file work of the filesystem blob store. Every function here
// but read_cached_object_file blocks on the disk: call them only on the
// runtime's blocking pool. None throws; each is safe to call from several
// threads at once (files are never shared between writers: every put writes
// a name of its own, fresh or a spare made for it).
//
// The root's own path may run through symbolic links (it is configured), but
// nothing beneath it is followed: a file is opened relative to its shard
// directory's descriptor with no-follow, so neither a linked shard directory
// nor a linked file can lead a read or write outside the root. Meeting such a
// link is a blob_fs_error, except in remove_object_file, which ignores it.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "blob/blob_store.hpp"
#include "common/error.hpp"

namespace kelto::fs_files {

namespace stdfs = std::filesystem;

// The root made absolute against the current working directory, once, and
// created with any missing ancestors (0777 before the umask). Fails: Config
// "could not create blob root directory: <the system's description>".
Result<stdfs::path> create_blob_root(std::string root);

// Writes `data` so that it survives a crash before the caller commits the row
// naming it: creates root/xx (and the root) when missing, writes
// root/xx/<name>.tmp, renames it to root/xx/<name>, then flushes the
// directory and the file to stable storage. Only once it returns success is
// the file whole and durable under its name. `data_ref` must satisfy
// fs_layout::is_data_ref. Fails: blob_fs_error, also when root/xx is a
// symbolic link; what was written is removed (best effort).
Status write_object_file(const stdfs::path& root, std::string_view data_ref, std::string_view data);

// Makes an empty file for each of `data_refs` (all in one shard directory,
// created when missing, under a root that must exist), then flushes the
// directory: each is then a spare that write_spare_object_file can fill
// without a flush of its directory. Fails: blob_fs_error (a name already taken included), with
// none of the files left.
Status make_spare_files(const stdfs::path& root, const std::vector<std::string>& data_refs);

// Writes `data` into the empty spare root/data_ref and flushes the file:
// once it returns true, the body is whole and durable under its name. False
// when the spare (or its directory) is gone: nothing was written. Fails:
// blob_fs_error, also when something else than an empty regular file stands
// there (it is left untouched), or the write or its flush fails (the spare is
// removed then, best effort).
Result<bool> write_spare_object_file(const stdfs::path& root, std::string_view data_ref, std::string_view data);

// The whole file root/data_ref, which its row says is `size` bytes long, or
// nullopt when it does not exist. Fails: blob_fs_error for a malformed
// reference, a symbolic link or other non-regular file, a file of another
// length (blob_file_size_mismatch; also when it changes while read), or any
// other I/O failure.
Result<std::optional<Bytes>> read_object_file(const stdfs::path& root, std::string_view data_ref,
                                              std::uint64_t size);

// read_object_file for a runtime worker: the whole file data_ref beneath
// `root` when every step can be served from the kernel's caches (the
// lookups, and each page of the body) and it is a regular file of exactly
// `size` bytes (its row's), at most `limit`, reached through no symbolic link
// beneath the root; nullopt
// otherwise, having waited for nothing: any miss, link, failure or doubt is
// for read_object_file to settle on the blocking pool. The root is looked up
// by its path at each call, as every other operation here does, so a root
// moved aside, re-pointed or mounted over is never read through its old
// directory. The access time is left alone (it would write to the disk).
std::optional<Bytes> read_cached_object_file(const stdfs::path& root, std::string_view data_ref, std::uint64_t size,
                                             std::size_t limit) noexcept;

// A file of the store held open for a read into memory its caller provides.
// Move-only; closes its descriptor.
class OpenObjectFile {
public:
    OpenObjectFile(OpenObjectFile&& other) noexcept
        : fd_(std::exchange(other.fd_, -1)), size_(other.size_) {}
    OpenObjectFile& operator=(OpenObjectFile&&) = delete;
    OpenObjectFile(const OpenObjectFile&) = delete;
    OpenObjectFile& operator=(const OpenObjectFile&) = delete;
    ~OpenObjectFile();

    // The file's size when it was opened.
    std::size_t size() const noexcept { return size_; }
    // Reads the whole file into `into` (size() bytes): from the kernel's
    // caches, or, for pages they no longer hold or on a file system that
    // cannot tell, with a plain read (so on a thread that may wait). Fails:
    // blob_fs_error when a plain read fails or the file is no longer size()
    // bytes long.
    Status read_into(char* into) const noexcept;

private:
    Error changed_while_read(std::size_t seen) const;
    friend std::optional<OpenObjectFile> open_cached_object_file(const stdfs::path&, std::string_view, std::size_t,
                                                                 std::size_t) noexcept;
    OpenObjectFile(int fd, std::size_t size) noexcept : fd_(fd), size_(size) {}
    int fd_;
    std::size_t size_;
};

// The file data_ref beneath `root`, opened when read_cached_object_file could
// open it (found through the caches alone, a regular file, no link) and its
// size lies within [min_size, limit]; nullopt otherwise, having waited for
// nothing.
std::optional<OpenObjectFile> open_cached_object_file(const stdfs::path& root, std::string_view data_ref,
                                                      std::size_t min_size, std::size_t limit) noexcept;

// Whether root/data_ref is a regular file; false when it does not exist or is
// something else. Fails: blob_fs_error for a malformed reference, a symbolic
// link, or any other I/O failure.
Result<bool> object_file_exists(const stdfs::path& root, std::string_view data_ref);

// Sets the modification time of the existing file root/data_ref to now,
// without creating or truncating it, and lets the kernel drop its cached
// pages (it is being replaced); a missing file is no error. Fails:
// blob_fs_error for a malformed reference, a symbolic link, or any other I/O
// failure.
Status touch_object_file(const stdfs::path& root, std::string_view data_ref);

// Removes root/data_ref when the reference has the store's shape (a link
// there is removed itself, never its target; a linked shard directory is not
// entered); every failure is ignored (the sweep collects what is left).
void remove_object_file(const stdfs::path& root, std::string_view data_ref) noexcept;

inline constexpr std::chrono::seconds kOrphanAge{3600};

// The orphan sweep's walk: in each of the store's two-hex sub-directories of
// the root (symbolic links not followed), removes the store's object and
// temporary files that `referenced` does not hold and whose modification time
// lies more than kOrphanAge before `now` (not after it). Nothing else is ever
// removed: files in the root, foreign names, directories. A root that cannot
// be listed removes nothing and succeeds. Fails: blob_fs_error when reading a
// directory's next entry fails (what was removed stays removed).
Status sweep_orphans(const stdfs::path& root, const std::unordered_set<std::string>& referenced,
                     std::chrono::system_clock::time_point now);

}  // namespace kelto::fs_files
