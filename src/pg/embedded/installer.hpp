// Finds a local PostgreSQL server build and drives it: initialise a data
// directory, start a server on a free loopback port, create a database, stop
// the server again. Never downloads anything: the project's set-up script
// installs the build (scripts/install-pg17.sh).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "pg/embedded/owner_guard.hpp"
#include "pg/embedded/process.hpp"

namespace kelto::pg {

inline constexpr const char* kPgBuildEnvVar = "KELTO_PG_DIR";
inline constexpr const char* kInstallHint = "run `bash scripts/install-pg17.sh` from the keltolib checkout";

// "=17" / "17": the exact major version a build must report.
Result<int> parse_version_requirement(std::string_view req);

// The directories searched for a build, in order: $KELTO_PG_DIR, the
// set-up script's installation directories, the usual system locations.
std::vector<std::string> candidate_bin_dirs();

// The first candidate whose `postgres --version` reports `major`; a Config
// error naming what was tried otherwise. Blocking.
Result<std::string> find_server_bin_dir(int major);

// Removes what a set-up of `data_dir` killed half-way left beside it: a data
// directory initdb was making, and the password file earlier versions gave
// initdb. Blocking.
void remove_unfinished_setup(const std::string& data_dir);

// A stop of the server on `data_dir` handed to another thread: until
// stop_done, a start on that directory waits for it rather than find it in
// use. Thread-safe.
void stop_pending(const std::string& data_dir);
void stop_done(const std::string& data_dir) noexcept;

// How a server is asked to stop: by its owner, waiting until it has exited
// (a fast shutdown, then an immediate one: 40 s at most), or by a process
// about to exit, which may still hold half-open connections to it and so
// waits 2 s at most (the server finishes on its own once they close).
enum class StopMode { Release, Exit };

struct ServerSettings {
    std::string bin_dir;
    std::string data_dir;
    std::string password;  // never put on a command line
    std::string log_file;
    std::string superuser = "postgres";
    std::optional<RunAs> run_as;  // set when this process is root
    int port = 0;                 // 0: pick a free one at each start
    std::string owner_record;     // where this process records itself as the server's owner; "" for none
};

// A server started by this handle. Releasing the handle stops that server
// (and only that one: a server some other process started in the same data
// directory is left alone). Blocking calls: use from the blocking pool.
class ServerHandle {
public:
    explicit ServerHandle(ServerSettings settings) : s_(std::move(settings)) {}
    ~ServerHandle();
    ServerHandle(const ServerHandle&) = delete;
    ServerHandle& operator=(const ServerHandle&) = delete;

    // initdb with SCRAM and the password when the data directory holds no
    // postgresql.conf yet. The data directory appears only once complete.
    Status setup();
    // Starts the server on a free 127.0.0.1 port under an OwnerGuard and waits
    // (120 s at most) until it accepts connections; first waits (60 s at
    // most) for a pending stop of a server on the same directory.
    Status start();
    Result<bool> database_exists(const std::string& name);
    Status create_database(const std::string& name);
    std::string url(const std::string& database) const;
    // Stops the server this handle started, if it runs; idempotent. Also
    // done by the destructor (Release).
    void stop(StopMode mode = StopMode::Release) noexcept;

    int port() const noexcept { return port_; }
    pid_t pid() const noexcept { return pid_; }
    const std::string& data_dir() const noexcept { return s_.data_dir; }

private:
    // Hands `path` to the unprivileged account, after checking it can reach it.
    Status prepare_ownership(const std::string& path);
    std::string pg_binary(const char* name) const { return s_.bin_dir + "/" + name; }
    std::string conninfo(const std::string& database) const;

    // A server left running on the data directory by a process that is gone
    // is stopped; one whose owner still runs is left alone.
    void stop_orphaned_server();

    ServerSettings s_;
    int port_ = 0;
    pid_t pid_ = 0;
    std::unique_ptr<OwnerGuard> guard_;
};

}  // namespace kelto::pg
