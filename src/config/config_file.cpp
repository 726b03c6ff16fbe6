#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <string>
#include <system_error>

#include "config/config.hpp"

namespace kelto {
namespace {

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const noexcept { return fd_; }

private:
    int fd_;
};

// A configuration file is a few kilobytes. Anything larger is the wrong
// file, and a device such as /dev/zero never ends: reading it whole would
// exhaust memory.
constexpr std::size_t kMaxConfigBytes = std::size_t{1} << 20;

Error read_failure(const std::string& path, const std::string& why) {
    return Error::config("could not read config file " + path + ": " + why);
}

Error read_failure(const std::string& path, int err) {
    return read_failure(path, std::error_code(err, std::generic_category()).message());
}

// The whole file as bytes. A directory opens fine on Linux and fails on read
// with EISDIR, which is the message we want.
Result<std::string> read_whole_file(const std::string& path) {
    // The system would open the path cut at the NUL: another file.
    if (path.find('\0') != std::string::npos) {
        std::string shown = path;
        std::replace(shown.begin(), shown.end(), '\0', ' ');
        return read_failure(shown, "the path contains a NUL byte");
    }
    // Opening a FIFO that no one writes to would wait for ever; opened
    // without waiting, it reads as empty. Reads wait as usual.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return read_failure(path, errno);
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) < 0) return read_failure(path, errno);
    std::string bytes;
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n == 0) return bytes;
        if (n < 0) {
            if (errno == EINTR) continue;
            return read_failure(path, errno);
        }
        if (bytes.size() + static_cast<std::size_t>(n) > kMaxConfigBytes)
            return read_failure(path, "larger than 1 MiB, which no configuration file is");
        bytes.append(buf, static_cast<std::size_t>(n));
    }
}

}  // namespace

Result<Config> Config::from_path(const std::string& path) {
    // Runs on the blocking pool, where an escaping exception ends the process.
    try {
        auto text = read_whole_file(path);
        if (!text) return std::move(text).error();
        return from_toml(*text);
    } catch (const std::bad_alloc&) {
        return read_failure(path, "out of memory");
    }
}

}  // namespace kelto
