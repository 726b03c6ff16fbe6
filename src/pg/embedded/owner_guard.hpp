// Ties an embedded server to the process that starts it, from before the
// server exists. A killed app runs no exit handler, so a watcher child starts
// the server (runs `pg_ctl start`) itself, as the subreaper of everything
// pg_ctl leaves running: the server named by the data directory's pid file is
// its own when it is its child (or pg_ctl's). A pipe whose only write end
// the owner holds tells the watcher when the owner ends, however and
// whenever it ends: it then stops that server, whether it was starting,
// running or stopping. A record of the owner (pid and start time) beside the
// data lets a later start tell a server whose owner is gone from one still in
// use.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "common/error.hpp"
#include "pg/embedded/process.hpp"

namespace kelto::pg {

class OwnerGuard {
public:
    struct Started {
        ProcessOutput pg_ctl;               // what `pg_ctl start` printed, and its exit code
        std::unique_ptr<OwnerGuard> guard;  // set when it succeeded: the watcher guarding the server
    };

    // Runs `pg_ctl` (a `pg_ctl start -w` on the data directory whose pid file
    // is `pid_file`) under a new watcher and waits for it. When it fails the
    // watcher stops whatever it left running (a server still starting when
    // pg_ctl gave up) and ends before this returns. Fails with Config when the
    // pipes or the watcher cannot be made. Blocking.
    static Result<Started> start_server(const ChildProgram& pg_ctl, const std::string& pid_file);

    // Has the watcher stop the server (a start that failed after pg_ctl
    // succeeded) and waits until it has. Blocking.
    void stop_server() noexcept;

    // Tells the watcher its owner stopped the server itself, and reaps it.
    ~OwnerGuard();
    OwnerGuard(const OwnerGuard&) = delete;
    OwnerGuard& operator=(const OwnerGuard&) = delete;

private:
    OwnerGuard(int write_fd, pid_t child) noexcept : write_fd_(write_fd), child_(child), owner_(::getpid()) {}
    int write_fd_;
    pid_t child_;
    pid_t owner_;  // a child of fork() holds a copy it must not act on
};

// Writes "<pid> <start time>" of this process to `path` (mode 0600).
Status write_owner_record(const std::string& path);

// Whether the process the record at `path` names still runs (same pid and
// start time). A missing or unreadable record counts as a live owner: a
// server whose owner is unknown is never stopped.
bool owner_alive(const std::string& path);

}  // namespace kelto::pg
