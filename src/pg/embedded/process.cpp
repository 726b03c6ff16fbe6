#include "pg/embedded/process.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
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

Result<ProcessOutput> run_process(const std::vector<std::string>& argv, const std::optional<RunAs>& run_as) {
    if (argv.empty()) return Error::invalid("no command to run");
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return Error::config(std::string("pipe: ") + std::strerror(errno));

    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    // Built before fork: a child of a threaded parent may not allocate.
    std::vector<std::string> env_strings = server_environment(run_as);
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = ::fork();
    if (pid < 0) {
        int err = errno;
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        return Error::config(std::string("fork: ") + std::strerror(err));
    }
    if (pid == 0) {
        // Child: only async-signal-safe calls from here on.
        ::dup2(pipe_fds[1], STDOUT_FILENO);
        ::dup2(pipe_fds[1], STDERR_FILENO);
        int devnull = ::open("/dev/null", O_RDONLY);
        if (devnull >= 0) ::dup2(devnull, STDIN_FILENO);
        if (run_as) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(run_as->gid) != 0 || ::setuid(run_as->uid) != 0) _exit(126);
        }
        ::execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    ::close(pipe_fds[1]);
    ProcessOutput out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
        if (n > 0) { out.output.append(buf, static_cast<std::size_t>(n)); continue; }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    ::close(pipe_fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    out.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (out.exit_code == 127 && out.output.empty()) return Error::config("could not execute " + argv[0]);
    return out;
}

Result<std::optional<RunAs>> unprivileged_account_if_root() {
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
    if (ec) return path;
    std::filesystem::path cur;
    for (const auto& part : abs) {
        cur /= part;
        struct stat st;
        if (::stat(cur.c_str(), &st) != 0) return std::nullopt;  // not there yet: will be created
        if (!S_ISDIR(st.st_mode)) continue;
        mode_t bit = st.st_uid == account.uid ? S_IXUSR : st.st_gid == account.gid ? S_IXGRP : S_IXOTH;
        if ((st.st_mode & bit) == 0) return cur.string();
    }
    return std::nullopt;
}

}  // namespace kelto::pg
