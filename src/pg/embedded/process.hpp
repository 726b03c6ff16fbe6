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

// Runs argv[0] (a path) with the arguments and server_environment(), waits
// for it and returns its exit status and output. Fails only when the process
// cannot be started. Blocking: call from the blocking pool.
Result<ProcessOutput> run_process(const std::vector<std::string>& argv, const std::optional<RunAs>& run_as);

// The unprivileged account to use when this process runs as root; nullopt
// when it does not run as root. Fails when no such account exists.
Result<std::optional<RunAs>> unprivileged_account_if_root();

// Whether `account` can traverse every directory from / down to `path`
// (inclusive). Returns the first directory it cannot enter, if any.
std::optional<std::string> first_unreachable_dir(const std::string& path, const RunAs& account);

}  // namespace kelto::pg
