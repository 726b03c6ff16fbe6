#include "pg/embedded/owner_guard.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <utility>

namespace kelto::pg {
namespace {

constexpr char kOwnerStoppedIt = 'q';

// The watcher's descriptors; 0 to 2 are /dev/null there.
constexpr int kControlFd = 3;  // read end of the owner's pipe
constexpr int kStatusFd = 4;   // where pg_ctl's exit code goes to the owner
constexpr int kOutputFd = 5;   // pg_ctl's standard output and error, read by the owner

// How long a server told to stop gets before the next, harsher signal.
constexpr long kFastShutdownMs = 30000;
constexpr long kImmediateShutdownMs = 30000;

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

// From here to watch(), what the watcher runs: async-signal-safe calls only
// (it is a child of a threaded process).

void sleep_ms(long ms) {
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Reads the start of a small file into `buf`, NUL-terminated.
bool read_head(const char* path, char* buf, std::size_t size) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::size_t used = 0;
    while (used + 1 < size) {
        ssize_t n = ::read(fd, buf + used, size - 1 - used);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        used += static_cast<std::size_t>(n);
    }
    ::close(fd);
    buf[used] = '\0';
    return used > 0;
}

// The decimal number `s` starts with, or -1.
pid_t leading_pid(const char* s) {
    long v = -1;
    for (; *s >= '0' && *s <= '9' && v < (1L << 30); ++s) v = (v < 0 ? 0 : v * 10) + (*s - '0');
    return v > 0 && v < (1L << 30) ? static_cast<pid_t>(v) : -1;
}

// The parent of `pid` ("<pid> (<name>) <state> <ppid> ..."), or -1.
pid_t parent_of(pid_t pid) {
    char path[32] = "/proc/";
    char digits[12];
    int n = 0;
    for (pid_t v = pid; v > 0 && n < 11; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
    std::size_t at = 6;
    while (n > 0) path[at++] = digits[--n];
    const char tail[] = "/stat";
    for (char c : tail) path[at++] = c;
    char stat[512];
    if (!read_head(path, stat, sizeof stat)) return -1;
    const char* name_end = nullptr;
    for (const char* p = stat; *p; ++p)
        if (*p == ')') name_end = p;
    if (!name_end || name_end[1] != ' ' || !name_end[2] || name_end[3] != ' ') return -1;
    return leading_pid(name_end + 4);
}

// Stops the server the data directory's pid file names when it is ours (a
// child of the watcher, or of `pg_ctl` while that still runs), and waits
// until nothing pg_ctl left is running: fast shutdown, immediate shutdown
// after a while, a kill at last.
[[noreturn]] void stop_ours(const char* pid_file, pid_t pg_ctl) {
    const pid_t self = ::getpid();
    int last_signal = 0;
    for (long waited = 0;; waited += 50) {
        for (;;) {
            int status = 0;
            pid_t ended = ::waitpid(-1, &status, WNOHANG);
            if (ended > 0) {
                if (ended == pg_ctl) pg_ctl = 0;
                continue;
            }
            if (ended < 0 && errno == ECHILD) ::_exit(0);
            break;
        }
        char head[64];
        if (read_head(pid_file, head, sizeof head)) {
            const pid_t server = leading_pid(head);
            const pid_t parent = server > 0 ? parent_of(server) : -1;
            if (parent > 0 && (parent == self || parent == pg_ctl)) {
                int sig = waited < kFastShutdownMs                          ? SIGINT
                          : waited < kFastShutdownMs + kImmediateShutdownMs ? SIGQUIT
                                                                            : SIGKILL;
                if (sig != last_signal) ::kill(server, sig);
                last_signal = sig;
            }
        }
        sleep_ms(50);
    }
}

// Whether the owner is gone (its end of the pipe closed) rather than telling
// that it stopped the server itself.
bool owner_gone() {
    char c = 0;
    for (;;) {
        ssize_t n = ::read(kControlFd, &c, 1);
        if (n == 1) return c != kOwnerStoppedIt;
        if (n == 0 || errno != EINTR) return true;
    }
}

[[noreturn]] void watch(const ChildProgram& pg_ctl, const char* pid_file) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) ::sigaction(sig, &ignore, nullptr);
    // Children are waited for here, whatever the app chose.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGCHLD, &dfl, nullptr);
    // Out of the app's process group: Ctrl-C in a terminal, or a kill of the
    // group, is for the app.
    ::setpgid(0, 0);
    // Whatever pg_ctl leaves running (the server) becomes our child.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    const pid_t ctl = ::fork();
    if (ctl == 0) pg_ctl.exec(kOutputFd, false);
    ::close(kOutputFd);
    int code = -1;
    if (ctl > 0) {
        for (;;) {
            int status = 0;
            if (::waitpid(ctl, &status, WNOHANG) == ctl) {
                code = exit_code_of(status);
                break;
            }
            pollfd control{kControlFd, POLLIN, 0};
            if (::poll(&control, 1, 50) > 0 && owner_gone()) {
                // Killed while starting the server: whatever pg_ctl started goes.
                ::kill(ctl, SIGKILL);
                stop_ours(pid_file, ctl);
            }
        }
    }
    (void)!::write(kStatusFd, &code, sizeof code);
    ::close(kStatusFd);
    if (code != 0) stop_ours(pid_file, 0);  // a server pg_ctl gave up waiting for
    if (!owner_gone()) ::_exit(0);
    stop_ours(pid_file, 0);
}

// Owns a descriptor.
struct Fd {
    int fd = -1;
    Fd() = default;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    int release() { return std::exchange(fd, -1); }
    void reset() {
        if (fd >= 0) ::close(release());
    }
};

bool make_pipe(Fd& read_end, Fd& write_end) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read_end.fd = fds[0];
    write_end.fd = fds[1];
    return true;
}

bool read_exactly(int fd, void* buf, std::size_t size) {
    auto* at = static_cast<char*>(buf);
    while (size > 0) {
        ssize_t n = ::read(fd, at, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

void reap(pid_t child) {
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

Result<OwnerGuard::Started> OwnerGuard::start_server(const ChildProgram& pg_ctl, const std::string& pid_file) {
    Fd control_read, control_write, status_read, status_write, output_read, output_write;
    if (!make_pipe(control_read, control_write) || !make_pipe(status_read, status_write) ||
        !make_pipe(output_read, output_write))
        return Error::config(std::string("could not make the server's watch pipes: ") + std::strerror(errno));
    pid_t child = ::fork();
    if (child < 0) return Error::config(std::string("could not start the server's watcher: ") + std::strerror(errno));
    if (child == 0) {
        // Only the watcher's ends stay, at fixed numbers (moved out of the way
        // first, so that placing one never closes another).
        int keep[] = {::fcntl(control_read.fd, F_DUPFD, 10), ::fcntl(status_write.fd, F_DUPFD, 10),
                      ::fcntl(output_write.fd, F_DUPFD, 10)};
        int null_fd = ::open("/dev/null", O_RDWR);
        if (keep[0] < 0 || keep[1] < 0 || keep[2] < 0 || null_fd < 0) ::_exit(1);
        for (int fd = 0; fd < 3; ++fd) ::dup2(null_fd, fd);
        ::dup2(keep[0], kControlFd);
        ::dup2(keep[1], kStatusFd);
        ::dup2(keep[2], kOutputFd);
        close_descriptors_from(kOutputFd + 1);
        watch(pg_ctl, pid_file.c_str());
    }
    // Also here: the watcher may not have moved itself yet when a kill of
    // this process's group comes.
    ::setpgid(child, child);
    control_read.reset();
    status_write.reset();
    output_write.reset();

    Started out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(output_read.fd, buf, sizeof buf);
        if (n > 0) {
            out.pg_ctl.output.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    if (!read_exactly(status_read.fd, &out.pg_ctl.exit_code, sizeof out.pg_ctl.exit_code)) {
        control_write.reset();
        reap(child);
        return Error::config("the server's watcher ended before pg_ctl did");
    }
    if (out.pg_ctl.exit_code != 0) {
        control_write.reset();
        reap(child);  // after it has stopped what pg_ctl left running
        return out;
    }
    out.guard.reset(new OwnerGuard(control_write.release(), child));
    return out;
}

OwnerGuard::~OwnerGuard() {
    if (write_fd_ < 0) return;
    if (owner_ != ::getpid()) {
        // Inherited through fork(): the server and its watcher are the
        // parent's. Only this process's copy of the pipe goes.
        ::close(write_fd_);
        return;
    }
    const char c = kOwnerStoppedIt;
    (void)!::write(write_fd_, &c, 1);
    ::close(write_fd_);
    reap(child_);
}

void OwnerGuard::stop_server() noexcept {
    if (owner_ != ::getpid() || write_fd_ < 0) return;
    ::close(std::exchange(write_fd_, -1));
    reap(child_);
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
