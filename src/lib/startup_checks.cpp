/*
 * Validates a whole Config before anything starts: the shared database check runs on the system
 * PostgreSQL settings, then on each per-primitive database, followed by the namespace,
 * signing-secret and filesystem-root rules. The first failure comes back as a config error and no
 * later check runs. starts_embedded_server decides when a blank system URL is acceptable.
 */
#include "lib/startup_checks.hpp"

#include "config/config_values.hpp"

namespace kelto {
namespace {

bool is_blank(std::string_view s) { return trim_white_space(s).empty(); }

// Checks run in order, so a blank URL is reported before any pool size. A pool of one is refused
// only when migration runs through this pool, because migration holds one connection for the lock
// and needs a second for the SQL.
Status check_database(std::string_view label, const std::string& url, std::uint32_t max_connections,
                      bool needs_migration_connections) {
    const std::string l(label);
    if (is_blank(url)) return Error::config(l + " connection string is empty (set the connection URL for this database)");
    if (max_connections == 0) return Error::config(l + " max_connections must be >= 1");
    if (max_connections == 1 && needs_migration_connections)
        return Error::config(l + " max_connections must be >= 2: Kelto migrates this database at startup, holding one "
                                 "connection for the migration lock while a second runs the SQL");
    return ok();
}

}  // namespace

bool starts_embedded_server(const Config& config) { return config.postgres.embedded && is_blank(config.postgres.url); }

Status check_startup_config(const Config& config) {
    const auto& pg = config.postgres;
    // An embedded server supplies the URL later; every other check holds.
    const std::string url_for_check = starts_embedded_server(config) ? std::string("embedded") : pg.url;
    if (auto st = check_database("postgres", url_for_check, pg.max_connections, true); !st) return st;

    for (const auto& [primitive, db] : config.databases) {
        // A database repeating the system URL is migrated through the system pool.
        bool own_database = db.url != pg.url;
        // For example, a database with max_connections 1 passes when its URL equals pg.url, since
        // own_database is false. With any other URL it fails.
        if (auto st = check_database(primitive_name(primitive), db.url, db.max_connections, own_database); !st)
            return st;
    }
    if (config.namespace_name.find(':') != std::string::npos)
        return Error::config("namespace must not contain ':' (it is the reserved namespace separator)");
    if (config.blob.signing_secret && is_blank(*config.blob.signing_secret))
        return Error::config("blob.signing_secret must not be empty or whitespace");
    if (config.blob.backend.is_filesystem() && config.blob.backend.fs_root().empty())
        return Error::config("filesystem blob backend requires a non-empty root directory");
    return ok();
}

}  // namespace kelto
