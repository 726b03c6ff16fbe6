// A running server seen from outside, through its data directory's pid file:
// whether it runs, and stopping it by signal.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace kelto::pg {

// How a server is asked to stop: by its owner, waiting until it has exited
// (a fast shutdown, then an immediate one: 40 s at most), or by a process
// about to exit, which may still hold half-open connections to it and so
// waits 2 s at most (the server finishes on its own once they close).
enum class StopMode { Release, Exit };

// The pid the data directory's postmaster.pid names, if any.
std::optional<pid_t> pid_in_pid_file(const std::string& data_dir);

// Whether `pid` runs. A process that has exited but not been reaped yet
// counts as gone.
bool process_running(pid_t pid);

// Whether the server the data directory's pid file names runs.
bool server_running_in(const std::string& data_dir);

// Stops server `pid` (see StopMode), only when the data directory's pid file
// still names it: otherwise it is gone already and the file belongs to
// someone else. Blocking.
void stop_server_process(pid_t pid, const std::string& data_dir, StopMode mode) noexcept;

}  // namespace kelto::pg
