// What this process knows about the embedded servers beyond their handles:
// the ones it started and has not stopped yet, and the stops under way on
// other threads. Process-wide and thread-safe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

#include "pg/embedded/server_process.hpp"

namespace kelto::pg {

// Records server `pid` on `data_dir` as started by the owner `key` (a
// handle). Whatever is still recorded when the process exits is stopped
// then (StopMode::Exit): a program that exits before its client's close has
// stopped the server (a close cut short at exit, say) leaves none running.
void record_live_server(const void* key, pid_t pid, const std::string& data_dir);

// Stops the server recorded for `key`, if any and if this process started
// it (a child of fork() leaves its parent's alone), and forgets it. Blocking.
void stop_live_server(const void* key, StopMode mode) noexcept;

// A stop of the server on `data_dir` handed to another thread: until
// stop_done, a start on that directory waits for it rather than find it in
// use.
void stop_pending(const std::string& data_dir);
void stop_done(const std::string& data_dir) noexcept;

// Waits until no stop is pending on `data_dir`, for `limit` at most.
void wait_for_pending_stops(const std::string& data_dir, std::chrono::milliseconds limit);

}  // namespace kelto::pg
