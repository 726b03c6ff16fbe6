// Ties an embedded server to the process that started it. A killed app runs
// no exit handler, so a child process watches a pipe whose only write end
// the owner holds: when the owner ends, however it ends, the pipe closes and
// the child stops the server. A record of the owner (pid and start time)
// beside the data lets a later start tell a server whose owner is gone from
// one still in use.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "common/error.hpp"

namespace kelto::pg {

class OwnerGuard {
public:
    // Forks the watching child for the server process `server_pid`. Fails
    // with Config when the pipe or the child cannot be made. Blocking.
    static Result<std::unique_ptr<OwnerGuard>> start(pid_t server_pid);

    // Tells the child its owner stopped the server itself, and reaps it.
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
