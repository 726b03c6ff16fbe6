#include "pg/embedded/owner_guard.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

namespace kelto::pg {
namespace {

constexpr char kOwnerStoppedIt = 'q';

// The start time of a process (clock ticks since boot, /proc/<pid>/stat
// field 22): with the pid it names one process, even after the pid is reused.
std::optional<unsigned long long> process_start_time(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    auto close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    // Fields after the name start at 3 (state); the start time is field 22.
    for (int i = 3; i < 22; ++i)
        if (!(rest >> field)) return std::nullopt;
    unsigned long long ticks = 0;
    if (!(rest >> ticks)) return std::nullopt;
    return ticks;
}

void sleep_ms(long ms) {
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// The child: only async-signal-safe calls (the parent may have other threads).
[[noreturn]] void watch(int read_fd, pid_t server_pid) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) ::sigaction(sig, &ignore, nullptr);
    // Out of the app's process group: Ctrl-C in a terminal is for the app.
    ::setpgid(0, 0);
    if (read_fd != 0) {
        ::dup2(read_fd, 0);
    }
    // Nothing else of the parent stays open here, above all the pipe's write
    // end and the app's sockets.
    if (::syscall(SYS_close_range, 1u, ~0u, 0) != 0)
        for (int fd = 1; fd < 4096; ++fd) ::close(fd);
    char c = 0;
    for (;;) {
        ssize_t n = ::read(0, &c, 1);
        if (n == 1 && c == kOwnerStoppedIt) ::_exit(0);
        if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    // The owner is gone: fast shutdown, then immediate after a grace period.
    if (::kill(server_pid, SIGINT) != 0) ::_exit(0);
    for (int i = 0; i < 300 && alive(server_pid); ++i) sleep_ms(100);
    if (alive(server_pid)) ::kill(server_pid, SIGQUIT);
    ::_exit(0);
}

}  // namespace

Result<std::unique_ptr<OwnerGuard>> OwnerGuard::start(pid_t server_pid) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return Error::config(std::string("could not make the server's watch pipe: ") + std::strerror(errno));
    pid_t child = ::fork();
    if (child < 0) {
        int err = errno;
        ::close(fds[0]);
        ::close(fds[1]);
        return Error::config(std::string("could not start the server's watcher: ") + std::strerror(err));
    }
    if (child == 0) watch(fds[0], server_pid);
    ::close(fds[0]);
    return std::unique_ptr<OwnerGuard>(new OwnerGuard(fds[1], child));
}

OwnerGuard::~OwnerGuard() {
    if (owner_ != ::getpid()) {
        // Inherited through fork(): the server and its watcher are the
        // parent's. Only this process's copy of the pipe goes.
        ::close(write_fd_);
        return;
    }
    const char c = kOwnerStoppedIt;
    (void)!::write(write_fd_, &c, 1);
    ::close(write_fd_);
    while (::waitpid(child_, nullptr, 0) < 0 && errno == EINTR) {
    }
}

Status write_owner_record(const std::string& path) {
    auto started = process_start_time(::getpid());
    if (!started) return Error::config("could not read this process's start time");
    std::string text = std::to_string(::getpid()) + " " + std::to_string(*started) + "\n";
    const std::string tmp = path + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return Error::config("could not write " + path + ": " + std::strerror(errno));
    bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (!written || ::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return Error::config("could not write " + path + ": " + std::strerror(errno));
    }
    return ok();
}

bool owner_alive(const std::string& path) {
    std::ifstream in(path);
    long pid = 0;
    unsigned long long started = 0;
    if (!(in >> pid >> started) || pid <= 0) return true;
    auto now = process_start_time(static_cast<pid_t>(pid));
    return now && *now == started;
}

}  // namespace kelto::pg
