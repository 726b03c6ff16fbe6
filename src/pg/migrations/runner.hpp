// Brings one database up to the schema this library was built with, under a
// database-wide advisory lock so concurrent start-ups migrate one at a time.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>

#include "common/duration.hpp"
#include "common/error.hpp"
#include "pg/migrations/migration.hpp"

namespace kelto::pg {

class Pool;
class PooledConn;

// Eight big-endian bytes: three zeros, then "KELTO".
inline constexpr std::int64_t kMigrationLockKey = 0x0000004B454C544FLL;

struct MigrationLockSettings {
    Duration wait_limit = Duration::seconds(300);
    Duration retry_interval = Duration::seconds(2);
};

// Applies the embedded migrations the database lacks, checking the recorded
// checksums of those it has. Fails with Config (lock timeout, unknown
// versions, changed migration, failed statement) or a mapped database error.
// Runs on one connection of the pool, the one that holds the advisory lock,
// so a pool the server lets open only one connection still migrates.
// Cancellation abandons it; a lock connection that could not be unlocked is
// closed, never pooled.
asio::awaitable<Status> run_migrations(std::shared_ptr<Pool> pool, MigrationLockSettings settings = {});

// Runs one migration on `conn` and records it: inside a transaction, rolled
// back on failure, or (a plain migration) statement by statement with the
// session's timeouts reset afterwards; a connection whose reset failed is
// closed instead of pooled once released. Fails as run_migrations.
asio::awaitable<Status> apply_migration(PooledConn& conn, Migration migration);

}  // namespace kelto::pg
