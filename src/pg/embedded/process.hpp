// Child processes for the embedded server: run a command to its end,
// optionally as another (unprivileged) account, capturing what it prints.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace kelto::pg {

// An account to run commands as (PostgreSQL refuses to run as root).
struct RunAs {
    uid_t uid;
    gid_t gid;
    std::string name;
};

struct ProcessOutput {
    int exit_code = -1;  // -1 when killed by a signal
    std::string output;  // stdout and stderr together
};

// The whole environment the server's programs (initdb, pg_ctl and the
// postgres it starts) run with: a fixed PATH, the C locale and the account
// they run as (USER, LOGNAME, HOME). Nothing of the application's own
// environment, its secrets above all, reaches them: any process of the
// server's account can read a process's environment in /proc.
std::vector<std::string> server_environment(const std::optional<RunAs>& run_as);

// A program to run in a child of fork(), everything it needs allocated
// beforehand: a child of a threaded process may not allocate. Not copyable
// nor movable (it points into its own strings).
class ChildProgram {
public:
    // argv[0] is a path. `input`, if any, is what the program reads on its
    // standard input (at most a few KiB: a pipe's buffer); /dev/null else.
    ChildProgram(std::vector<std::string> argv, std::optional<RunAs> run_as, std::string input = {});
    ChildProgram(const ChildProgram&) = delete;
    ChildProgram& operator=(const ChildProgram&) = delete;

    // In the child, async-signal-safe: standard output and error go to
    // `output_fd`, no other descriptor stays open, signals are back at their
    // defaults and unblocked, the process takes the account and runs the
    // program with server_environment(). With `die_with_parent` it is killed
    // when the thread that forked it ends (with the whole process, above
    // all). Exits 126 when the account cannot be taken, 127 when the program
    // cannot be run.
    [[noreturn]] void exec(int output_fd, bool die_with_parent) const noexcept;

    const std::string& path() const noexcept { return argv_.front(); }

private:
    std::vector<std::string> argv_, env_;
    std::vector<char*> argp_, envp_;
    std::optional<RunAs> run_as_;
    std::string input_;
};

struct RunOptions {
    std::string input;             // the program's standard input (see ChildProgram)
    bool die_with_parent = false;  // see ChildProgram::exec
};

// Runs argv[0] (a path) with the arguments and server_environment(), waits
// for it and returns its exit status and output. Fails only when the process
// cannot be started. Blocking: call from the blocking pool.
Result<ProcessOutput> run_process(const std::vector<std::string>& argv, const std::optional<RunAs>& run_as,
                                  RunOptions options = {});

// Closes every descriptor from `first` on. Async-signal-safe.
void close_descriptors_from(int first) noexcept;

// The exit status as ProcessOutput counts it: the code, or -1 after a signal.
int exit_code_of(int wait_status) noexcept;

// The unprivileged account to use when this process runs as root; nullopt
// when it does not run as root. Fails when no such account exists.
Result<std::optional<RunAs>> unprivileged_account_if_root();

// Whether `account` can traverse every directory from / down to `path`
// (inclusive). Returns the first directory it cannot enter, if any.
std::optional<std::string> first_unreachable_dir(const std::string& path, const RunAs& account);

}  // namespace kelto::pg
