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

// Eight big-endian bytes: three zeros, then "KELTO".
inline constexpr std::int64_t kMigrationLockKey = 0x0000004B454C544FLL;

struct MigrationLockSettings {
    Duration wait_limit = Duration::seconds(300);
    Duration retry_interval = Duration::seconds(2);
};

// Applies the embedded migrations the database lacks, checking the recorded
// checksums of those it has. Fails with Config (lock timeout, unknown
// versions, changed migration, failed statement) or a mapped database error.
// Holds at most two of the pool's connections. Cancellation abandons it; a
// lock connection that could not be unlocked is closed, never pooled.
asio::awaitable<Status> run_migrations(std::shared_ptr<Pool> pool, MigrationLockSettings settings = {});

// Runs one migration on a connection of its own and records it.
asio::awaitable<Status> apply_migration(std::shared_ptr<Pool> pool, Migration migration);

}  // namespace kelto::pg
