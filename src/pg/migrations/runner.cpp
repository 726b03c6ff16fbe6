#include "pg/migrations/runner.hpp"

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <random>
#include <string>

#include "common/db_error.hpp"
#include "common/random.hpp"
#include "pg/pool.hpp"
#include "pg/row_reader.hpp"

namespace kelto::pg {
namespace {

constexpr const char* kTrackingTable =
    "-- Migration tracking table; checksum lets the runner skip re-runs and detect post-apply drift.\n"
    "CREATE TABLE IF NOT EXISTS kelto_system_migrations (\n"
    "    version VARCHAR(255) PRIMARY KEY,\n"
    "    applied_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),\n"
    "    checksum VARCHAR(64) NOT NULL\n"
    ")";
constexpr const char* kTryLock = "SELECT pg_try_advisory_lock($1) AS \"acquired!\"";
constexpr const char* kUnlock = "SELECT pg_advisory_unlock($1)";
constexpr const char* kReadApplied = "SELECT version, checksum FROM kelto_system_migrations";
constexpr const char* kRecord = "INSERT INTO kelto_system_migrations (version, checksum) VALUES ($1, $2)";

// The failure text of a statement inside a migration: the server's primary
// message, or the driver's own text.
Error migration_failed(const Migration& m, const DbFailure& f) {
    return Error::config("migration '" + m.version + "' failed: " + f.message);
}

// A lock a statement needs was not granted within the migration's short
// lock_timeout: another session holds it (55P03, lock_not_available).
bool lock_not_granted(const DbFailure& f) {
    return f.kind == DbFailure::Kind::Server && f.sqlstate && *f.sqlstate == "55P03";
}

// False when cancelled.
asio::awaitable<bool> sleep_for(Duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d.to_chrono());
    auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    co_return !ec;
}

// The tries of a statement or a migration whose locks another session holds:
// between two, a pause that doubles up to its limit, drawn between half and
// all of it so that processes starting together do not try in step; no
// more tries once statement_lock_limit has passed since the first.
class LockTries {
public:
    explicit LockTries(const MigrationLockSettings& s)
        : deadline_(saturating_add(std::chrono::steady_clock::now(), s.statement_lock_limit)),
          limit_(s.statement_lock_limit),
          longest_(s.statement_lock_pause_limit),
          pause_(s.statement_lock_timeout),
          jitter_(random_seed()) {}

    // After `busy` kept migration `m` from a lock: waits for the next try
    // (ok), or fails with Config once the limit has passed, or cancelled.
    asio::awaitable<Status> pause(const Migration& m, const DbFailure& busy) {
        if (std::chrono::steady_clock::now() >= deadline_)
            co_return Error::config("migration '" + m.version + "' failed: timed out after " +
                                    std::to_string(limit_.secs()) +
                                    "s waiting for a lock its statements need, which another session holds (" +
                                    busy.message + ")");
        const auto full = pause_.to_chrono();
        const auto drawn = full / 2 + std::chrono::nanoseconds(jitter_() % (full.count() / 2 + 1));
        pause_ = std::min(longest_, pause_.saturating_add(pause_));
        if (!co_await sleep_for(Duration::from_chrono(drawn))) co_return Error::cancelled();
        co_return ok();
    }

private:
    std::chrono::steady_clock::time_point deadline_;
    Duration limit_;
    Duration longest_;
    Duration pause_;
    std::mt19937_64 jitter_;
};

// One try at a migration or a statement: its outcome, or the failure of a
// lock not granted in time (the outcome then holds nothing of use).
struct Attempt {
    Status outcome = ok();
    std::optional<DbFailure> busy;
};

std::string lock_timeout_setting(const char* set, Duration timeout) {
    return std::string(set) + " lock_timeout = '" + std::to_string(std::max<std::uint64_t>(1, timeout.as_millis_saturating())) +
           "ms'";
}

// One statement of a migration on a pooled connection or inside a
// transaction.
template <class Conn>
asio::awaitable<Attempt> run_statement(Conn& conn, const Migration& m, std::string statement) {
    auto done = co_await conn.execute(std::move(statement));
    if (done) co_return Attempt{};
    if (lock_not_granted(done.error())) co_return Attempt{ok(), done.error()};
    co_return Attempt{migration_failed(m, done.error()), std::nullopt};
}

template <class Conn>
asio::awaitable<Status> record_migration(Conn& conn, const Migration& m) {
    co_return done(co_await conn.query(kRecord, m.version, m.checksum()));
}

// Inside the transaction begun by try_in_transaction.
asio::awaitable<Attempt> migrate_in(PooledConn& conn, const Migration& m, const MigrationLockSettings& settings) {
    for (const std::string& sql : {lock_timeout_setting("SET LOCAL", settings.statement_lock_timeout),
                                   std::string("SET LOCAL statement_timeout = '5min'")})
        if (auto st = done(co_await conn.execute(sql)); !st) co_return Attempt{std::move(st), std::nullopt};
    for (auto& statement : split_sql_statements(m.sql)) {
        if (is_comment_only(statement)) continue;
        Attempt attempt = co_await run_statement(conn, m, std::move(statement));
        if (attempt.busy || !attempt.outcome) co_return attempt;
    }
    co_return Attempt{co_await record_migration(conn, m), std::nullopt};
}

// Statement by statement, each committing by itself: a statement kept from
// its lock is tried again on its own (those before it stay applied).
asio::awaitable<Status> run_plain_statements(PooledConn& conn, const Migration& m,
                                             const MigrationLockSettings& settings) {
    for (auto& statement : split_sql_statements(m.sql)) {
        if (is_comment_only(statement)) continue;
        LockTries tries(settings);
        for (;;) {
            Attempt attempt = co_await run_statement(conn, m, statement);
            if (!attempt.busy) {
                if (!attempt.outcome) co_return attempt.outcome;
                break;
            }
            if (auto st = co_await tries.pause(m, *attempt.busy); !st) co_return st;
        }
    }
    co_return co_await record_migration(conn, m);
}

asio::awaitable<Status> apply_plain(PooledConn& conn, const Migration& m, const MigrationLockSettings& settings) {
    for (const std::string& sql :
         {lock_timeout_setting("SET", settings.statement_lock_timeout), std::string("SET statement_timeout = '30min'")})
        if (auto st = done(co_await conn.execute(sql)); !st) co_return st;
    Status outcome = co_await run_plain_statements(conn, m, settings);
    // A connection that keeps the migration's long timeouts must not go back
    // to the pool: when a RESET fails, close it instead.
    bool reset = true;
    for (const char* sql : {"RESET statement_timeout", "RESET lock_timeout"})
        if (!(co_await conn.execute(sql))) reset = false;
    if (!reset) conn.close_on_release();
    co_return outcome;
}

asio::awaitable<Result<bool>> try_lock(PooledConn& conn) {
    co_return one<bool>(co_await conn.query(kTryLock, kMigrationLockKey));
}

asio::awaitable<Status> create_tracking_table(PooledConn& conn) {
    for (auto& piece : split_sql_statements(kTrackingTable)) {
        if (is_comment_only(piece)) continue;
        if (auto st = done(co_await conn.execute(std::move(piece))); !st) co_return st;
    }
    co_return ok();
}

asio::awaitable<Result<std::map<std::string, std::string>>> read_applied(PooledConn& conn) {
    std::map<std::string, std::string> applied;
    auto read = each<std::string, std::string>(co_await conn.query(kReadApplied, Params{}),
                                               [&](std::string v, std::string c) {
                                                   applied.emplace(std::move(v), std::move(c));
                                               });
    if (!read) co_return std::move(read).error();
    co_return applied;
}

// Steps 4 to 9 of a run: everything done while the lock is held, on the
// connection that holds it.
asio::awaitable<Status> migrate_locked(PooledConn& conn, MigrationLockSettings settings) {
    if (auto st = co_await create_tracking_table(conn); !st) co_return st;
    auto applied = co_await read_applied(conn);
    if (!applied) co_return applied.error();
    auto known = embedded_migrations();

    std::string unknown;
    for (const auto& [version, checksum] : *applied) {
        bool ours = false;
        for (const auto& m : known) ours = ours || m.version == version;
        if (!ours) unknown += (unknown.empty() ? "" : ", ") + version;
    }
    if (!unknown.empty())
        co_return Error::config("database has migration(s) this binary does not know about: [" + unknown +
                                "]. Refusing to start. The schema is ahead of this binary; deploy the latest version.");

    for (auto& m : known) {
        if (auto it = applied->find(m.version); it != applied->end()) {
            auto now = m.checksum();
            if (now != it->second)
                co_return Error::config("migration '" + m.version + "' has changed since it was applied (recorded " +
                                        it->second + ", now " + now +
                                        "). Migrations are immutable once applied. Revert the file or add a new "
                                        "migration.");
            continue;
        }
        if (auto st = co_await apply_migration(conn, std::move(m), settings); !st) co_return st;
    }
    co_return ok();
}

// Closes the lock connection unless it was unlocked: a pooled connection
// must never keep holding the migration lock (it would block every later
// start-up until the connection dies).
struct LockConnectionGuard {
    PooledConn& conn;
    bool unlocked = false;
    ~LockConnectionGuard() {
        if (!unlocked) conn.discard();
    }
};

// A migration sets its own, longer statement timeout; the connection's
// network wait limit follows it while the migration runs.
class MigrationTimeoutScope {
public:
    MigrationTimeoutScope(Connection& conn, Duration timeout) : conn_(conn) { conn_.set_statement_timeout(timeout); }
    ~MigrationTimeoutScope() { conn_.restore_statement_timeout(); }
    MigrationTimeoutScope(const MigrationTimeoutScope&) = delete;
    MigrationTimeoutScope& operator=(const MigrationTimeoutScope&) = delete;

private:
    Connection& conn_;
};

// pg::Transaction owns its connection and hands it back to the pool when it
// ends, which the run's connection, holding the advisory lock, must not do
// before the unlock. So the transaction is kept here, by the same rule: it
// ends in COMMIT or ROLLBACK, and a connection left inside it fails the
// unlock and is closed (LockConnectionGuard), which ends it on the server.
asio::awaitable<Attempt> try_in_transaction(PooledConn& conn, const Migration& m,
                                            const MigrationLockSettings& settings) {
    if (auto begun = done(co_await conn.execute("BEGIN")); !begun) co_return Attempt{std::move(begun), std::nullopt};
    // The timeouts migrate_in sets; back to the session's once the
    // transaction has ended.
    MigrationTimeoutScope timeouts(conn.connection(), Duration::seconds(5 * 60));
    Attempt attempt = co_await migrate_in(conn, m, settings);
    if (!attempt.busy && attempt.outcome) co_return Attempt{done(co_await conn.execute("COMMIT")), std::nullopt};
    if (conn->in_transaction() && !conn->is_broken()) {
        // A try kept from its lock begins again only on a connection that
        // left its failed transaction.
        if (!(co_await conn.execute("ROLLBACK")) && attempt.busy)
            co_return Attempt{migration_failed(m, *attempt.busy), std::nullopt};
    }
    co_return attempt;
}

// A lock not granted aborts the transaction: the migration is begun again,
// all of it, after a pause.
asio::awaitable<Status> apply_in_transaction(PooledConn& conn, const Migration& m,
                                             const MigrationLockSettings& settings) {
    LockTries tries(settings);
    for (;;) {
        Attempt attempt = co_await try_in_transaction(conn, m, settings);
        if (!attempt.busy) co_return attempt.outcome;
        if (auto st = co_await tries.pause(m, *attempt.busy); !st) co_return st;
    }
}

}  // namespace

asio::awaitable<Status> apply_migration(PooledConn& conn, Migration migration, MigrationLockSettings settings) {
    if (!migration.transactional) {
        // The timeouts apply_plain sets.
        MigrationTimeoutScope timeouts(conn.connection(), Duration::seconds(30 * 60));
        co_return co_await apply_plain(conn, migration, settings);
    }
    co_return co_await apply_in_transaction(conn, migration, settings);
}

asio::awaitable<Status> run_migrations(std::shared_ptr<Pool> pool, MigrationLockSettings settings) {
    auto lock_conn = mapped(co_await pool->acquire());
    if (!lock_conn) co_return std::move(lock_conn).error();
    const auto deadline = saturating_add(std::chrono::steady_clock::now(), settings.wait_limit);

    for (;;) {
        auto acquired = co_await try_lock(*lock_conn);
        if (!acquired) co_return acquired.error();
        if (*acquired) break;
        if (std::chrono::steady_clock::now() >= deadline)
            co_return Error::config("timed out after " + std::to_string(settings.wait_limit.secs()) +
                                    "s waiting for the migration advisory lock, another node is migrating or stalled "
                                    "holding it");
        bool slept = co_await sleep_for(settings.retry_interval);
        if (!slept) co_return Error::cancelled();
    }

    LockConnectionGuard guard{*lock_conn};
    Status outcome = co_await migrate_locked(*lock_conn, settings);
    auto released = one<bool>(co_await lock_conn->query(kUnlock, kMigrationLockKey));
    guard.unlocked = released && *released;
    co_return outcome;
}

}  // namespace kelto::pg
