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
    // A migration's statements wait this long at most for a lock another
    // session holds (lock_timeout): a statement that needs a table to itself
    // (DROP INDEX, ALTER TABLE) queues every later reader of the table behind
    // it while it waits, so it waits briefly, lets them through, and tries
    // again after a pause growing up to statement_lock_pause_limit, until
    // statement_lock_limit has passed since its first try.
    Duration statement_lock_timeout = Duration::millis(100);
    Duration statement_lock_pause_limit = Duration::seconds(1);
    Duration statement_lock_limit = Duration::seconds(300);
};

// Applies the embedded migrations the database lacks, checking the recorded
// checksums of those it has. A lock its statements need and another session
// holds (rows locked in a transaction of an older process, say) is waited
// for in short tries, as MigrationLockSettings says; readers of the table
// never queue behind the migration for longer than one try. Fails with
// Config (advisory lock timeout, a statement's locks still held after
// statement_lock_limit, unknown versions, changed migration, failed
// statement) or a mapped database error.
// Runs on one connection of the pool, the one that holds the advisory lock,
// so a pool the server lets open only one connection still migrates.
// Cancellation abandons it; a lock connection that could not be unlocked is
// closed, never pooled.
asio::awaitable<Status> run_migrations(std::shared_ptr<Pool> pool, MigrationLockSettings settings = {});

// Runs one migration on `conn` and records it: inside a transaction, rolled
// back on failure (and begun again when a lock was not granted in time), or
// (a plain migration) statement by statement, a statement tried again when
// its lock was not granted, with the session's timeouts reset afterwards; a
// connection whose reset failed is closed instead of pooled once released.
// Fails as run_migrations.
asio::awaitable<Status> apply_migration(PooledConn& conn, Migration migration, MigrationLockSettings settings = {});

}  // namespace kelto::pg
