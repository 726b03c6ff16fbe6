// A server started by this process from a data directory: set up, started
// on a free loopback port under an OwnerGuard, given a database, stopped
// again. Blocking calls: use from the blocking pool.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "common/error.hpp"
#include "pg/embedded/owner_guard.hpp"
#include "pg/embedded/server_process.hpp"
#include "pg/embedded/server_settings.hpp"

namespace kelto::pg {

// Releasing the handle stops the server it started (and only that one: a
// server some other process started in the same data directory is left
// alone).
class ServerHandle {
public:
    explicit ServerHandle(ServerSettings settings) : s_(std::move(settings)) {}
    ~ServerHandle();
    ServerHandle(const ServerHandle&) = delete;
    ServerHandle& operator=(const ServerHandle&) = delete;

    // The data directory made when missing (initialise_data_directory).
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
