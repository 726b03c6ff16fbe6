/*
 * Turns a DatabaseConfig into connection settings, both as server-side "-c" session options and as
 * ConnectSettings, and opens either one dedicated connection or a checked pool with them.
 * connect_pool checks in a fixed order: URL parse, first connection, ping, server version read,
 * version check. Each later step runs only after the earlier ones succeed, and the pool is closed
 * before every failure returns. describe_connect_error and check_server_version supply the text of
 * those failures.
 */
#include "pg/open_database.hpp"

#include <algorithm>
#include <climits>

#include "pg/row_reader.hpp"

namespace kelto::pg {

// Items are added in a fixed order (statement, lock, idle-in-transaction), and zero durations are
// skipped. A 2.5 s lock_timeout alone gives "-c lock_timeout=2500", and 0.4 ms becomes "=1".
std::string session_options(const DatabaseConfig& cfg) {
    std::string out;
    auto add = [&out](const char* name, Duration d) {
        if (d.is_zero()) return;
        // The server takes whole milliseconds up to INT_MAX. A non-zero value
        // below 1 ms must not turn into 0, which would switch the limit off,
        // and a value beyond the server's range would refuse every connection.
        std::uint64_t ms = std::clamp<std::uint64_t>(d.as_millis_saturating(), 1, INT_MAX);
        // A space goes only between items, so the string never starts or ends with one.
        if (!out.empty()) out += ' ';
        out += "-c ";
        out += name;
        out += '=';
        out += std::to_string(ms);
    };
    add("statement_timeout", cfg.statement_timeout);
    add("lock_timeout", cfg.lock_timeout);
    add("idle_in_transaction_session_timeout", cfg.idle_in_transaction_timeout);
    return out;
}

Status check_server_version(std::int64_t server_version_num) {
    constexpr std::int64_t kRequired = 170000;
    if (server_version_num >= kRequired) return ok();
    return Error::config("Postgres server_version_num=" + std::to_string(server_version_num) +
                         " is too old; Kelto requires >= " + std::to_string(kRequired) + " (PG 17)");
}

// Server and any other kinds fall to the default and report the driver's message alone, with no
// prefix.
std::string describe_connect_error(const DbFailure& failure) {
    switch (failure.kind) {
        case DbFailure::Kind::Io: return "io error: " + failure.message;
        case DbFailure::Kind::PoolTimeout: return "connection pool timed out";
        case DbFailure::Kind::PoolClosed: return "connection pool closed";
        default: return failure.message;
    }
}

namespace {

// Runs `sql` on the pool and reads its one row, of one 32-bit integer column.
asio::awaitable<DbResult<std::int32_t>> read_one_int(std::shared_ptr<Pool> pool, std::string sql) {
    auto rows = co_await pool->query(std::move(sql));
    if (!rows) co_return std::move(rows).error();
    auto row = single_row(*rows);
    if (!row) co_return std::move(row).error();
    co_return read_row<std::int32_t>(*row);
}

// The statement timeout goes both into the session options and into the settings' own field; the
// field is set only when the URL parsed.
DbResult<ConnectSettings> settings_for(const DatabaseConfig& cfg) {
    auto settings = make_connect_settings(cfg.url, "kelto", session_options(cfg));
    if (settings) settings->statement_timeout = cfg.statement_timeout;
    return settings;
}

}  // namespace

asio::awaitable<DbResult<std::unique_ptr<Connection>>> connect_dedicated(DatabaseConfig cfg) {
    auto settings = settings_for(cfg);
    if (!settings) co_return std::move(settings).error();
    co_return co_await Connection::connect(std::move(*settings));
}

asio::awaitable<Result<std::shared_ptr<Pool>>> connect_pool(DatabaseConfig cfg) {
    auto settings = settings_for(cfg);
    if (!settings) co_return Error::config("invalid postgres connection string: " + settings.error().message);

    PoolLimits limits;
    limits.max_connections = cfg.max_connections;
    limits.acquire_timeout = cfg.acquire_timeout;
    auto pool = Pool::create(std::move(*settings), limits);

    {
        // The handle ends at the closing brace, so this connection is no longer held when the ping
        // asks the pool for one.
        auto first = co_await pool->acquire();
        if (!first) {
            pool->close();
            co_return Error::config("could not connect to postgres (check host/credentials in KELTO_POSTGRES_URL): " +
                                    describe_connect_error(first.error()));
        }
    }
    auto one = co_await read_one_int(pool, "SELECT 1 AS \"one!\"");
    if (!one) {
        pool->close();
        co_return Error::config("postgres ping failed: " + describe_connect_error(one.error()));
    }
    // server_version_num fits in int32: 170004 is PostgreSQL 17.4.
    auto version = co_await read_one_int(pool, "SELECT current_setting('server_version_num')::int AS \"v!\"");
    if (!version) {
        pool->close();
        co_return Error::config("could not read postgres version: " + describe_connect_error(version.error()));
    }
    // For example, 160004 fails here, while 170000 and any later value pass.
    if (auto too_old = check_server_version(*version); !too_old) {
        pool->close();
        co_return std::move(too_old).error();
    }
    co_return pool;
}

}  // namespace kelto::pg
