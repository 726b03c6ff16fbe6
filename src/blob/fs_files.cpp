#include "blob/fs_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <string>
#include <utility>

#include "blob/fs_errors.hpp"
#include "blob/fs_layout.hpp"

namespace kelto::fs_files {
namespace {

std::error_code last_error() { return std::error_code(errno, std::system_category()); }

bool is_absent(int err) noexcept { return err == ENOENT || err == ENOTDIR; }

// One open descriptor, closed on every path.
class Fd {
public:
    explicit Fd(int fd = -1) noexcept : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    // Closes now and reports the outcome: a late write error can surface here.
    int close() noexcept { return ::close(std::exchange(fd_, -1)); }
    // Hands the descriptor to a new owner (a directory stream).
    int release() noexcept { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// A directory stream, closed on every path. Takes over the descriptor.
class Dir {
public:
    explicit Dir(DIR* d) noexcept : d_(d) {}
    Dir(const Dir&) = delete;
    Dir& operator=(const Dir&) = delete;
    ~Dir() {
        if (d_) ::closedir(d_);
    }
    DIR* get() const noexcept { return d_; }
    explicit operator bool() const noexcept { return d_ != nullptr; }

private:
    DIR* d_;
};

Error foreign_reference() {
    return blob_fs_error(std::make_error_code(std::errc::invalid_argument), "stored file reference has a foreign shape");
}

std::string describe(std::string_view doing, const stdfs::path& path) { return std::string(doing) + " " + path.string(); }

Status fsync_directory(const stdfs::path& dir) {
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return blob_fs_error(last_error(), describe("opening", dir));
    if (::fsync(fd.get()) != 0) return blob_fs_error(last_error(), describe("flushing", dir));
    return ok();
}

Error symlink_refused(const stdfs::path& path) {
    return blob_fs_error(std::make_error_code(std::errc::too_many_symbolic_link_levels),
                         describe("refusing the symbolic link", path));
}

// The shard directory of a well-formed reference, "root/xx". Only the root's
// own path may hold symbolic links (it is configured); nothing beneath it is
// followed. Every file operation below resolves the file name relative to
// this descriptor, so a link swapped in after the check cannot redirect it.
struct Shard {
    Fd fd;                 // closed: the directory does not exist
    stdfs::path path;      // for messages
    std::string name;      // the file's name inside it
};

// `flags` adds O_PATH (enough to resolve names) or O_RDONLY (to flush it).
// A missing directory gives a closed descriptor; a symbolic link there (to
// anything, or dangling) is refused.
Result<Shard> open_shard(const stdfs::path& root, std::string_view data_ref, int flags) {
    Shard shard{Fd(), root / std::string(data_ref.substr(0, 2)), std::string(data_ref.substr(3))};
    shard.fd = Fd(::open(shard.path.c_str(), flags | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (shard.fd) return shard;
    const int err = errno;
    // With O_DIRECTORY, a link at the last step reads as "not a directory",
    // like a plain file there would: only on this failure path ask which.
    struct stat st {};
    if (err == ENOTDIR && ::lstat(shard.path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        return symlink_refused(shard.path);
    if (is_absent(err)) return shard;
    return blob_fs_error(std::error_code(err, std::system_category()), describe("opening", shard.path));
}

// Opens the shard's file without following a link there (refused), and with
// O_NONBLOCK so a planted FIFO cannot hold a blocking-pool thread. A missing
// file gives a closed descriptor.
Result<Fd> open_in_shard(const Shard& shard, int flags) {
    Fd fd(::openat(shard.fd.get(), shard.name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd) return fd;
    const int err = errno;
    if (err == ELOOP) return symlink_refused(shard.path / shard.name);
    if (is_absent(err)) return Fd();
    return blob_fs_error(std::error_code(err, std::system_category()), describe("opening", shard.path / shard.name));
}

Status write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return blob_fs_error(last_error(), "writing a blob file");
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return ok();
}

// Creates (or truncates) the temporary file in the shard and writes it,
// leaving it open for its flush.
Result<Fd> write_temp_file(const Shard& shard, const std::string& temp_name, std::string_view data) {
    const stdfs::path temp = shard.path / temp_name;
    Fd fd(::openat(shard.fd.get(), temp_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd) {
        const int err = errno;
        if (err == ELOOP) return symlink_refused(temp);
        return blob_fs_error(std::error_code(err, std::system_category()), describe("creating", temp));
    }
    if (auto st = write_all(fd.get(), data); !st) return std::move(st).error();
    return fd;
}

// A put whose file could not be written whole and flushed fails before any
// row names the file, and the name is that put's alone: the part written goes
// at once, or on a full disk it would hold room for an hour, until the sweep.
void drop_failed_file(int dir_fd, const std::string& name) noexcept { ::unlinkat(dir_fd, name.c_str(), 0); }

// The last step of writing an object file: the file's flush and close (a
// late write error can surface at either).
Status flush_last(Fd& file, const stdfs::path& path) {
    if (::fsync(file.get()) != 0) return blob_fs_error(last_error(), describe("flushing", path));
    if (file.close() != 0) return blob_fs_error(last_error(), describe("closing", path));
    return ok();
}

// The shard directory of a put, made (with the root, when `with_root`) when
// missing, open for flushing. New directory entries reach the disk before
// the row naming the file does, or a crash could leave the row without its
// file.
Result<Shard> make_shard(const stdfs::path& root, std::string_view data_ref, bool with_root = true) {
    auto shard = open_shard(root, data_ref, O_RDONLY);
    if (!shard || shard->fd) return shard;
    std::error_code ec;
    // The root too, when it was removed while running: a put recreates it.
    const bool created =
        with_root ? stdfs::create_directories(shard->path, ec) : stdfs::create_directory(shard->path, ec);
    if (ec) return blob_fs_error(ec, describe("creating", shard->path));
    if (created) {
        if (auto st = fsync_directory(root.parent_path()); !st) return std::move(st).error();
        if (auto st = fsync_directory(root); !st) return std::move(st).error();
    }
    shard = open_shard(root, data_ref, O_RDONLY);
    if (shard && !shard->fd) return blob_fs_error(std::make_error_code(std::errc::no_such_file_or_directory),
                                                  describe("opening", shard->path));
    return shard;
}

// Reads the file from its start out of the page cache into `buffer`, one
// byte longer than the file should be, so that the end of the file must
// come right before that byte: true when exactly `size` bytes came. False
// when a page is not in the cache, the file is longer or shorter, or
// anything else stands in the way.
bool read_whole_from_cache(int fd, Bytes& buffer, std::size_t size) noexcept {
    std::size_t filled = 0;
    for (;;) {
        struct iovec part {buffer.data() + filled, buffer.size() - filled};
        const ssize_t n = ::preadv2(fd, &part, 1, static_cast<off_t>(filled), RWF_NOWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n == 0 && filled == size;
        filled += static_cast<std::size_t>(n);
        if (filled > size) return false;
    }
}

std::chrono::system_clock::time_point mtime_of(const struct stat& st) {
    using namespace std::chrono;
    auto since = seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec);
    return system_clock::time_point(duration_cast<system_clock::duration>(since));
}

bool is_orphan_old_enough(std::chrono::system_clock::time_point mtime, std::chrono::system_clock::time_point now) {
    return mtime <= now && now - mtime > kOrphanAge;
}

// One sub-directory of the sweep. An entry that cannot be examined is skipped;
// only a failure to read the next entry ends the sweep.
Status sweep_shard(int root_fd, const std::string& dir_name, const std::unordered_set<std::string>& referenced,
                   std::chrono::system_clock::time_point now) {
    Fd fd(::openat(root_fd, dir_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return ok();
    Dir dir(::fdopendir(fd.get()));
    if (!dir) return ok();
    fd.release();
    const int dir_fd = ::dirfd(dir.get());
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (!entry) {
            if (errno != 0) return blob_fs_error(last_error(), "reading blob sub-directory " + dir_name);
            return ok();
        }
        const std::string_view name(entry->d_name);
        if (!fs_layout::is_store_file_name(dir_name, name)) continue;
        std::string rel = dir_name + "/" + std::string(name);
        if (referenced.contains(rel)) continue;
        struct stat st {};
        if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode) || !is_orphan_old_enough(mtime_of(st), now)) continue;
        ::unlinkat(dir_fd, entry->d_name, 0);  // a failure leaves the file for the next sweep
    }
}

}  // namespace

Result<stdfs::path> create_blob_root(std::string root) {
    std::error_code ec;
    stdfs::path absolute = stdfs::absolute(stdfs::path(root), ec);
    if (!ec) stdfs::create_directories(absolute, ec);
    // create_directories reports an existing non-directory as success on some
    // libraries; make sure a directory is what stands there.
    if (!ec && !stdfs::is_directory(absolute, ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
    if (ec) return Error::config("could not create blob root directory: " + ec.message());
    return absolute;
}

Status write_object_file(const stdfs::path& root, std::string_view data_ref, std::string_view data) {
    if (!fs_layout::is_data_ref(data_ref)) return foreign_reference();
    auto shard = make_shard(root, data_ref);
    if (!shard) return std::move(shard).error();
    const std::string temp_name = shard->name + std::string(fs_layout::kTempSuffix);
    const int dir = shard->fd.get();
    auto file = write_temp_file(*shard, temp_name, data);
    if (!file) {
        drop_failed_file(dir, temp_name);
        return std::move(file).error();
    }
    // Renamed before either flush: the final name's entry then reaches the
    // disk with the directory's one flush.
    // A crash before both flushes end may leave a partial file under the
    // final name; no row names it (the row commits after this returns), so
    // it is an orphan like any other, for the sweep.
    if (::renameat(dir, temp_name.c_str(), dir, shard->name.c_str()) != 0) {
        auto err = blob_fs_error(last_error(), describe("renaming", shard->path / temp_name));
        drop_failed_file(dir, temp_name);
        return err;
    }
    Status flushed = ::fsync(dir) == 0 ? flush_last(*file, shard->path / shard->name)
                                       : blob_fs_error(last_error(), describe("flushing", shard->path));
    if (!flushed) drop_failed_file(dir, shard->name);
    return flushed;
}

Status make_spare_files(const stdfs::path& root, const std::vector<std::string>& data_refs) {
    if (data_refs.empty()) return ok();
    for (const auto& ref : data_refs) {
        if (!fs_layout::is_data_ref(ref) || ref.compare(0, 2, data_refs.front(), 0, 2) != 0) return foreign_reference();
    }
    // Never the root: a put recreates a root removed while running, not the
    // spares of a store (or a test) that removed it on purpose.
    auto shard = make_shard(root, data_refs.front(), false);
    if (!shard) return std::move(shard).error();
    const int dir = shard->fd.get();
    std::size_t created = 0;
    auto undo = [&] {
        for (std::size_t i = 0; i < created; ++i) ::unlinkat(dir, data_refs[i].c_str() + 3, 0);
    };
    for (; created < data_refs.size(); ++created) {
        const char* name = data_refs[created].c_str() + 3;
        Fd fd(::openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!fd) {
            auto err = blob_fs_error(last_error(), describe("creating", shard->path / name));
            undo();
            return err;
        }
    }
    if (::fsync(dir) != 0) {
        auto err = blob_fs_error(last_error(), describe("flushing", shard->path));
        undo();
        return err;
    }
    return ok();
}

Result<bool> write_spare_object_file(const stdfs::path& root, std::string_view data_ref, std::string_view data) {
    if (!fs_layout::is_data_ref(data_ref)) return foreign_reference();
    auto shard = open_shard(root, data_ref, O_PATH);
    if (!shard) return std::move(shard).error();
    if (!shard->fd) return false;
    auto file = open_in_shard(*shard, O_WRONLY);
    if (!file) return std::move(file).error();
    if (!*file) return false;
    const stdfs::path path = shard->path / shard->name;
    // Only the empty file made for this put is written: anything else there
    // is left as it is.
    struct stat st {};
    if (::fstat(file->get(), &st) != 0) return blob_fs_error(last_error(), describe("examining", path));
    if (!S_ISREG(st.st_mode) || st.st_size != 0)
        return blob_fs_error(std::make_error_code(std::errc::file_exists), describe("not an empty spare file:", path));
    // The descriptor was opened non-blocking (see open_in_shard); a regular
    // file's writes ignore that.
    Status filled = write_all(file->get(), data);
    if (filled) filled = flush_last(*file, path);
    if (!filled) {
        drop_failed_file(shard->fd.get(), shard->name);
        return std::move(filled).error();
    }
    return true;
}

Result<std::optional<Bytes>> read_object_file(const stdfs::path& root, std::string_view data_ref,
                                              std::uint64_t size) {
    if (!fs_layout::is_data_ref(data_ref)) return foreign_reference();
    auto shard = open_shard(root, data_ref, O_PATH);
    if (!shard) return std::move(shard).error();
    if (!shard->fd) return std::optional<Bytes>{};
    auto fd = open_in_shard(*shard, O_RDONLY);
    if (!fd) return std::move(fd).error();
    if (!*fd) return std::optional<Bytes>{};
    const stdfs::path path = shard->path / shard->name;
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return blob_fs_error(last_error(), describe("examining", path));
    if (!S_ISREG(st.st_mode)) return blob_fs_error(std::make_error_code(std::errc::invalid_argument),
                                                   describe("not a regular file:", path));
    // A file of another length than its row records was changed behind the
    // store (truncated, grown, or an empty spare left where a mount covered
    // the real one): whatever it holds is not the object.
    if (static_cast<std::uint64_t>(st.st_size) != size)
        return blob_file_size_mismatch(path.string(), static_cast<std::uint64_t>(st.st_size), size);
    Bytes out(static_cast<std::size_t>(size), '\0');
    std::size_t filled = 0;
    char past_end = 0;  // one byte more must find the end of the file
    for (;;) {
        const bool into_body = filled < out.size();
        ssize_t n = into_body ? ::read(fd->get(), out.data() + filled, out.size() - filled)
                              : ::read(fd->get(), &past_end, 1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return blob_fs_error(last_error(), describe("reading", path));
        }
        if (!into_body || n == 0) {
            // Changed while being read: the same fault, caught a moment later.
            if (n == 0 && filled == out.size()) return std::optional<Bytes>(std::move(out));
            return blob_file_size_mismatch(path.string(), filled + static_cast<std::size_t>(n), size);
        }
        filled += static_cast<std::size_t>(n);
    }
}

namespace {

// The file data_ref beneath `root` through the kernel's caches alone (see
// read_cached_object_file), with its size when that lies within [min_size,
// limit]; an invalid descriptor otherwise.
std::pair<Fd, std::size_t> open_cached(const stdfs::path& root, std::string_view data_ref, std::size_t min_size,
                                       std::size_t limit) {
    if (!fs_layout::is_data_ref(data_ref)) return {Fd(), 0};
    // The root by its path, as the blocking road resolves it (links in the
    // configured path followed), from the caches alone.
    struct open_how root_how {};
    root_how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    root_how.resolve = RESOLVE_CACHED;
    Fd root_fd(static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, root.c_str(), &root_how, sizeof root_how)));
    if (!root_fd) return {Fd(), 0};
    // One lookup of "xx/<name>" beneath the root, through no link at all
    // (stricter than the blocking road, which reports them), and only from
    // the caches (EAGAIN otherwise). O_NOATIME: a first read after the write
    // would otherwise update the access time on disk; refused for files of
    // another owner, which take the blocking road.
    struct open_how how {};
    how.flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOATIME | O_CLOEXEC;
    how.resolve = RESOLVE_CACHED | RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const std::string path(data_ref);
    Fd fd(static_cast<int>(::syscall(SYS_openat2, root_fd.get(), path.c_str(), &how, sizeof how)));
    if (!fd) return {Fd(), 0};
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
        static_cast<std::uint64_t>(st.st_size) > limit || static_cast<std::uint64_t>(st.st_size) < min_size)
        return {Fd(), 0};
    return {std::move(fd), static_cast<std::size_t>(st.st_size)};
}

}  // namespace

std::optional<Bytes> read_cached_object_file(const stdfs::path& root, std::string_view data_ref, std::uint64_t size,
                                             std::size_t limit) noexcept {
    try {
        if (size > limit) return std::nullopt;
        // Only a file of the row's length: any other is for the blocking
        // road to report.
        auto [fd, found] = open_cached(root, data_ref, static_cast<std::size_t>(size), static_cast<std::size_t>(size));
        if (!fd) return std::nullopt;
        // A file that grew or shrank since fstat is left to the blocking
        // road as well.
        Bytes out(found + 1, '\0');
        if (!read_whole_from_cache(fd.get(), out, found)) return std::nullopt;
        out.resize(found);
        return out;
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<OpenObjectFile> open_cached_object_file(const stdfs::path& root, std::string_view data_ref,
                                                      std::size_t min_size, std::size_t limit) noexcept {
    try {
        auto [fd, size] = open_cached(root, data_ref, min_size, limit);
        if (!fd) return std::nullopt;
        return OpenObjectFile(fd.release(), size);
    } catch (...) {
        return std::nullopt;
    }
}

OpenObjectFile::~OpenObjectFile() {
    if (fd_ >= 0) ::close(fd_);
}

// The open file carries no path, to keep the read that succeeds free of it:
// the kernel's name for the descriptor serves the rare failure instead.
Error OpenObjectFile::changed_while_read(std::size_t seen) const {
    std::string path = "(unnamed)";
    char name[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(fd_);
    if (ssize_t n = ::readlink(link.c_str(), name, sizeof name); n > 0) path.assign(name, static_cast<std::size_t>(n));
    struct stat st {};
    const std::uint64_t now = ::fstat(fd_, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : seen;
    return blob_file_size_mismatch(std::move(path), now, size_);
}

Status OpenObjectFile::read_into(char* into) const noexcept {
    std::size_t filled = 0;
    char past_end = 0;  // one byte more must find the end of the file
    for (;;) {
        const bool body = filled < size_;
        struct iovec part {body ? into + filled : &past_end, body ? size_ - filled : 1};
        // The caches first; a page they dropped meanwhile is read from the
        // disk. Any refusal of the no-wait read (tmpfs, overlayfs and others
        // answer EOPNOTSUPP) is the plain read's to settle.
        ssize_t n = ::preadv2(fd_, &part, 1, static_cast<off_t>(filled), RWF_NOWAIT);
        if (n < 0 && errno != EINTR) n = ::preadv2(fd_, &part, 1, static_cast<off_t>(filled), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return blob_fs_error(last_error(), "reading a blob file");
        if (!body || n == 0) {
            if (n == 0 && filled == size_) return ok();
            return changed_while_read(filled + static_cast<std::size_t>(n));
        }
        filled += static_cast<std::size_t>(n);
    }
}

Result<bool> object_file_exists(const stdfs::path& root, std::string_view data_ref) {
    if (!fs_layout::is_data_ref(data_ref)) return foreign_reference();
    auto shard = open_shard(root, data_ref, O_PATH);
    if (!shard) return std::move(shard).error();
    if (!shard->fd) return false;
    struct stat st {};
    if (::fstatat(shard->fd.get(), shard->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (is_absent(errno)) return false;
        return blob_fs_error(last_error(), describe("examining", shard->path / shard->name));
    }
    if (S_ISLNK(st.st_mode)) return symlink_refused(shard->path / shard->name);
    return S_ISREG(st.st_mode);
}

Status touch_object_file(const stdfs::path& root, std::string_view data_ref) {
    if (!fs_layout::is_data_ref(data_ref)) return foreign_reference();
    auto shard = open_shard(root, data_ref, O_PATH);
    if (!shard) return std::move(shard).error();
    if (!shard->fd) return ok();
    auto fd = open_in_shard(*shard, O_WRONLY);
    if (!fd) return std::move(fd).error();
    if (!*fd) return ok();
    const struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
    if (::futimens(fd->get(), times) != 0)
        return blob_fs_error(last_error(), describe("touching", shard->path / shard->name));
    // The file is being replaced: only a reader that resolved it just before
    // may still read it. Its cached pages go back to the kernel now, as a
    // removed file's would, rather than crowd the cache for the hour it stays.
    (void)::posix_fadvise(fd->get(), 0, 0, POSIX_FADV_DONTNEED);
    return ok();
}

void remove_object_file(const stdfs::path& root, std::string_view data_ref) noexcept {
    if (!fs_layout::is_data_ref(data_ref)) return;
    try {
        // unlinkat removes a link planted in place of the file, never its target.
        auto shard = open_shard(root, data_ref, O_PATH);
        if (shard && shard->fd) ::unlinkat(shard->fd.get(), shard->name.c_str(), 0);
    } catch (...) {
    }
}

Status sweep_orphans(const stdfs::path& root, const std::unordered_set<std::string>& referenced,
                     std::chrono::system_clock::time_point now) {
    Fd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root_fd) return ok();
    Dir dir(::fdopendir(root_fd.get()));
    if (!dir) return ok();
    root_fd.release();
    const int dir_fd = ::dirfd(dir.get());
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (!entry) {
            if (errno != 0) return blob_fs_error(last_error(), describe("reading", root));
            return ok();
        }
        const std::string name(entry->d_name);
        if (!fs_layout::is_shard_dir_name(name)) continue;
        struct stat st {};
        if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
        if (auto swept = sweep_shard(dir_fd, name, referenced, now); !swept) return swept;
    }
}

}  // namespace kelto::fs_files
