// The embedded PostgreSQL server: a directory with the data, the password
// file and the start log, a server started from it, and the database "kelto".
#pragma once

#include <asio/awaitable.hpp>

#include <memory>
#include <string>

#include "common/error.hpp"
#include "pg/embedded/installer.hpp"

namespace kelto::pg {

// A running embedded server; releasing the last handle stops it, leaving the
// data directory and password file. The release blocks until the server has
// exited, except on a runtime worker (a start that failed half-way, say),
// where the stop is handed to the blocking pool instead.
class EmbeddedPostgres {
public:
    explicit EmbeddedPostgres(std::unique_ptr<ServerHandle> server, std::string url)
        : server_(std::move(server)), url_(std::move(url)) {}
    ~EmbeddedPostgres();
    EmbeddedPostgres(const EmbeddedPostgres&) = delete;
    EmbeddedPostgres& operator=(const EmbeddedPostgres&) = delete;
    const std::string& url() const noexcept { return url_; }
    int port() const noexcept { return server_->port(); }

private:
    std::unique_ptr<ServerHandle> server_;
    std::string url_;
};

// Prepares `embedded_dir` (created when missing), reads or generates the
// password file, initialises and starts the server and makes sure the
// database "kelto" exists. Every failure is Error::Config. Blocking.
Result<std::shared_ptr<EmbeddedPostgres>> start_embedded_postgres_blocking(const std::string& embedded_dir);

// The same on the shared runtime's blocking pool.
asio::awaitable<Result<std::shared_ptr<EmbeddedPostgres>>> start_embedded_postgres(std::string embedded_dir);

}  // namespace kelto::pg
