/*
 * Runs programs for the embedded server in forked children and collects what they print. The
 * parent builds a ChildProgram before fork(), so argv, the environment built by
 * server_environment() and the input are all allocated ahead of time. In the child, exec() only
 * redirects descriptors, switches account, resets signals and calls execve. run_process() wires a
 * pipe between the two: the parent reads it to end of file and then reaps the child.
 * unprivileged_account_if_root() and first_unreachable_dir() pick and check the account that the
 * server's programs run as.
 */
#include "pg/embedded/process.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>

namespace kelto::pg {

std::vector<std::string> server_environment(const std::optional<RunAs>& run_as) {
    std::vector<std::string> env{"PATH=/usr/local/bin:/usr/bin:/bin", "LC_ALL=C"};
    std::string name, home;
    if (run_as) {
        name = run_as->name;
        home = "/tmp";
    } else {
        struct passwd pw;
        struct passwd* found = nullptr;
        // 16 KiB is enough for a passwd entry. If the lookup fails or finds no entry, USER,
        // LOGNAME and HOME are all left out.
        std::vector<char> buf(16384);
        if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
            name = pw.pw_name;
            home = pw.pw_dir;
        }
    }
    // Tools read these; point them at the account that runs them.
    if (!name.empty()) {
        env.push_back("USER=" + name);
        env.push_back("LOGNAME=" + name);
    }
    if (!home.empty()) env.push_back("HOME=" + home);
    return env;
}

void close_descriptors_from(int first) noexcept {
    // The range runs up to ~0u, so close_range covers every descriptor. If the syscall fails (for
    // instance on a kernel without it), the loop closes descriptors up to 4095 one by one.
    if (::syscall(SYS_close_range, static_cast<unsigned>(first), ~0u, 0) != 0)
        for (int fd = first; fd < 4096; ++fd) ::close(fd);
}

ChildProgram::ChildProgram(std::vector<std::string> argv, std::optional<RunAs> run_as, std::string input)
    : argv_(std::move(argv)), env_(server_environment(run_as)), run_as_(std::move(run_as)), input_(std::move(input)) {
    for (auto& a : argv_) argp_.push_back(a.data());
    argp_.push_back(nullptr);
    for (auto& e : env_) envp_.push_back(e.data());
    envp_.push_back(nullptr);
}

void ChildProgram::exec(int output_fd, bool die_with_parent) const noexcept {
    // Read before the account change so the check below can tell whether the parent died in
    // between.
    const pid_t parent = ::getppid();
    ::dup2(output_fd, STDOUT_FILENO);
    ::dup2(output_fd, STDERR_FILENO);
    if (run_as_) {
        // setgroups(0) drops every supplementary group, so only the primary gid grants group
        // access afterwards. first_unreachable_dir relies on this.
        if (::setgroups(0, nullptr) != 0 || ::setgid(run_as_->gid) != 0 || ::setuid(run_as_->uid) != 0) ::_exit(126);
    }
    // After the change of account, which clears it; a parent gone already
    // would never send it.
    if (die_with_parent && (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent)) ::_exit(126);
    // The input through a pipe of the account's own (a program that opens
    // /dev/stdin may reopen it only then), never through a file on disk.
    int in = -1;
    if (input_.empty()) {
        in = ::open("/dev/null", O_RDONLY);
    } else {
        int p[2];
        // The whole input is written before anything reads it, so the writes complete only while
        // the input fits in the pipe's buffer.
        if (::pipe(p) != 0) ::_exit(126);
        for (std::size_t done = 0; done < input_.size();) {
            ssize_t n = ::write(p[1], input_.data() + done, input_.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) ::_exit(126);
            done += static_cast<std::size_t>(n);
        }
        ::close(p[1]);
        in = p[0];
    }
    // When input is given, its write end is already closed, so the program sees end of file once
    // it has read everything.
    if (in < 0 || ::dup2(in, STDIN_FILENO) < 0) ::_exit(126);
    // Whatever the forking thread blocked or ignored (SIGPIPE, in Python)
    // survives exec: the program starts as from a shell.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    // sigaction fails for SIGKILL and SIGSTOP, which cannot be changed. Its return is ignored.
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // This also closes output_fd and the stdin pipe's read end, which survive only as their
    // duplicates on 0, 1 and 2.
    close_descriptors_from(3);
    ::execve(argp_[0], argp_.data(), envp_.data());
    ::_exit(127);
}

// For example, exit(3) gives 3 and death by SIGKILL gives -1.
int exit_code_of(int wait_status) noexcept { return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1; }

Result<ProcessOutput> run_process(const std::vector<std::string>& argv, const std::optional<RunAs>& run_as,
                                  RunOptions options) {
    if (argv.empty()) return Error::invalid("no command to run");
    // Built before fork() so that the child only reads memory that is already allocated.
    const ChildProgram program(argv, run_as, std::move(options.input));
    int pipe_fds[2];
    // With O_CLOEXEC on both ends, exec closes the originals in the child. The dup2 copies on
    // stdout and stderr do not carry the flag and stay open.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return Error::config(std::string("pipe: ") + std::strerror(errno));

    pid_t pid = ::fork();
    if (pid < 0) {
        int err = errno;
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        return Error::config(std::string("fork: ") + std::strerror(err));
    }
    if (pid == 0) program.exec(pipe_fds[1], options.die_with_parent);
    ::close(pipe_fds[1]);
    ProcessOutput out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
        if (n > 0) { out.output.append(buf, static_cast<std::size_t>(n)); continue; }
        if (n < 0 && errno == EINTR) continue;
        // End of file or a read error other than EINTR ends the capture.
        break;
    }
    ::close(pipe_fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    out.exit_code = exit_code_of(status);
    // exec() prints nothing before _exit(127), so 127 with empty output means execve failed. A
    // program that exits 127 after printing something is returned as an ordinary result.
    if (out.exit_code == 127 && out.output.empty()) return Error::config("could not execute " + argv[0]);
    return out;
}

Result<std::optional<RunAs>> unprivileged_account_if_root() {
    // An empty optional here means run as the current account.
    if (::geteuid() != 0) return std::optional<RunAs>{};
    struct passwd pw;
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (::getpwnam_r("nobody", &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr)
        return Error::config("running as root, and there is no 'nobody' account to run PostgreSQL as");
    return std::optional<RunAs>(RunAs{pw.pw_uid, pw.pw_gid, "nobody"});
}

std::optional<std::string> first_unreachable_dir(const std::string& path, const RunAs& account) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(path, ec);
    // If the path cannot be made absolute, the path itself is reported as unreachable.
    if (ec) return path;
    std::filesystem::path cur;
    for (const auto& part : abs) {
        cur /= part;
        struct stat st;
        // A missing component ends the walk as reachable, because everything below it will be
        // created.
        if (::stat(cur.c_str(), &st) != 0) return std::nullopt;  // not there yet: will be created
        if (!S_ISDIR(st.st_mode)) continue;
        // Chooses the one permission class that applies, as the kernel does. For example, a
        // root:root directory with mode 0750 checked for a nobody account tests S_IXOTH, finds it
        // clear, and that directory is returned.
        mode_t bit = st.st_uid == account.uid ? S_IXUSR : st.st_gid == account.gid ? S_IXGRP : S_IXOTH;
        if ((st.st_mode & bit) == 0) return cur.string();
    }
    return std::nullopt;
}

}  // namespace kelto::pg
