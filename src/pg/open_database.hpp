// Opening the database a backend runs on, from a DatabaseConfig: a pool
// proven usable before anyone gets it (the URL parses, the server takes the
// credentials, answers a ping and is PostgreSQL 17 or later), or one
// dedicated connection with the same session settings.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "common/database_config.hpp"
#include "common/error.hpp"
#include "pg/pool.hpp"

namespace kelto::pg {

// "-c statement_timeout=15000 -c lock_timeout=5000 -c idle_in_transaction_session_timeout=15000":
// one item per non-zero timeout, whole milliseconds; empty when all are zero.
std::string session_options(const DatabaseConfig& cfg);

// Ok for server_version_num >= 170000; else Config "Postgres server_version_num=N is
// too old; Kelto requires >= 170000 (PG 17)".
Status check_server_version(std::int64_t server_version_num);

// The text of a driver failure inside connect_pool's messages.
std::string describe_connect_error(const DbFailure& failure);

// Opens a pool from `cfg` and checks it: URL, first connection, ping, server
// version. Every failure is Error::Config with the message of its step; on
// failure nothing stays open. Run it on the runtime; thread-safe.
asio::awaitable<Result<std::shared_ptr<Pool>>> connect_pool(DatabaseConfig cfg);

// One connection outside any pool, with the same settings as the pool's
// connections (application_name, session timeouts): for a LISTEN connection
// that lives as long as its owner. Fails with Other for a bad URL, else as
// Connection::connect. Thread-safe.
asio::awaitable<DbResult<std::unique_ptr<Connection>>> connect_dedicated(DatabaseConfig cfg);

}  // namespace kelto::pg
