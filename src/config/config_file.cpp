#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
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

Error read_failure(const std::string& path, int err) {
    return Error::config("could not read config file " + path + ": " + std::error_code(err, std::generic_category()).message());
}

// The whole file as bytes. A directory opens fine on Linux and fails on read
// with EISDIR, which is the message we want.
Result<std::string> read_whole_file(const std::string& path) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return read_failure(path, errno);
    std::string bytes;
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n == 0) return bytes;
        if (n < 0) {
            if (errno == EINTR) continue;
            return read_failure(path, errno);
        }
        bytes.append(buf, static_cast<std::size_t>(n));
    }
}

}  // namespace

Result<Config> Config::from_path(const std::string& path) {
    auto text = read_whole_file(path);
    if (!text) return std::move(text).error();
    return from_toml(*text);
}

}  // namespace kelto
