// The embedded PostgreSQL server: a directory with the data, the password
// file and the start log, a server started from it, and the database "kelto".
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "common/error.hpp"
#include "pg/embedded/server_process.hpp"

namespace kelto::pg {

class ServerHandle;

// A running embedded server, stopped by its owner's close(), which leaves
// the data directory and password file.
class EmbeddedPostgres {
public:
    explicit EmbeddedPostgres(std::unique_ptr<ServerHandle> server, std::string url);
    // Frees memory only, once closed. Released still running (its owner
    // failed to close it), it says so on stderr and stops the server here,
    // blocking, rather than leave it holding the directory until exit.
    ~EmbeddedPostgres();
    EmbeddedPostgres(const EmbeddedPostgres&) = delete;
    EmbeddedPostgres& operator=(const EmbeddedPostgres&) = delete;
    const std::string& url() const noexcept { return url_; }
    int port() const noexcept { return port_; }

    // Announces a close to come: from now until close() ends, a start on the
    // same directory waits for it rather than find the directory in use.
    // Never blocks; idempotent; thread-safe.
    void close_pending() noexcept;
    // Stops the server (see StopMode) and ends a close_pending(). Blocking:
    // call it on the blocking pool. Thread-safe; a later call returns at
    // once. In a child of fork() it leaves the parent's server alone.
    void close(StopMode mode = StopMode::Release) noexcept;

private:
    std::mutex mutex_;
    std::unique_ptr<ServerHandle> server_;  // null once closed
    bool pending_ = false;
    const std::string url_;
    const int port_;
    const std::string data_dir_;
    const std::uint64_t fork_generation_;  // of the process that started the server
};

// Prepares `embedded_dir` (created when missing), reads or generates the
// password file, initialises and starts the server and makes sure the
// database "kelto" exists. Every failure is Error::Config. Blocking.
Result<std::shared_ptr<EmbeddedPostgres>> start_embedded_postgres_blocking(const std::string& embedded_dir);

// The same on the shared runtime's blocking pool.
asio::awaitable<Result<std::shared_ptr<EmbeddedPostgres>>> start_embedded_postgres(std::string embedded_dir);

}  // namespace kelto::pg
