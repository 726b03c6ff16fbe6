// The connection pool every PostgreSQL backend runs its SQL on, and
// connect_pool, which opens one from a DatabaseConfig and proves the server
// usable (reachable, credentials accepted, version 17 or later).
//
//   auto pool = co_await connect_pool(cfg);           // Result<shared_ptr<Pool>>, Config errors
//   auto v = pg::first<pg::Bytea>(co_await (*pool)->query("SELECT v FROM t WHERE k = $1", key));
//   // Result<std::optional<std::string>>: the row readers map every failure (row_reader.hpp)
//
//   auto conn = co_await pool->acquire();             // DbResult<PooledConn>
//   // conn goes back to the pool when it leaves scope, if it is idle; else it is closed.
//   // Several statements as one: pg::Transaction (transaction.hpp), never BEGIN by hand.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/database_config.hpp"
#include "common/duration.hpp"
#include "common/error.hpp"
#include "pg/connection.hpp"
#include "pg/db_result.hpp"

namespace kelto::pg {

class Pool;

struct PoolLimits {
    std::uint32_t max_connections = 10;
    Duration acquire_timeout = Duration::seconds(30);
    Duration max_lifetime = Duration::seconds(1800);  // closed when it returns after this long
    Duration idle_timeout = Duration::seconds(600);   // closed after this long unused
    // An idle connection unused for this long is pinged before it is handed
    // out (a restarted server leaves dead ones behind); busy pools skip the
    // round trip. Zero pings every time.
    Duration test_after_idle = Duration::seconds(1);
    // A younger idle connection unused for this long is only looked at
    // without a round trip (Connection::peer_closed), so one the server or
    // the network has closed meanwhile is not handed out; a connection
    // passed straight from one caller to the next skips even that.
    Duration probe_after_idle = Duration::millis(5);
    // After the server refused one more connection while the pool held
    // others (no free slot on the server, a per-role or per-database cap),
    // the pool makes do with those for this long before it tries one more.
    Duration refused_backoff = Duration::seconds(1);
};

// A connection borrowed from a pool. On destruction it goes back to the pool
// if it is idle (no transaction, nothing in flight, not broken) and young
// enough; otherwise it is closed. Move-only; use from one task at a time.
class PooledConn {
public:
    PooledConn(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> conn) noexcept;
    PooledConn(PooledConn&& other) noexcept = default;
    PooledConn& operator=(PooledConn&& other) noexcept;
    ~PooledConn();

    // The statement operations of Connection (same failures).
    asio::awaitable<DbResult<Rows>> query(std::string sql, Params params) {
        return conn_->query(std::move(sql), std::move(params));
    }
    template <class... P>
        requires(!is_params_list_v<P...>)
    asio::awaitable<DbResult<Rows>> query(std::string sql, P&&... p) {
        return conn_->query(std::move(sql), params(std::forward<P>(p)...));
    }
    asio::awaitable<DbStatus> execute(std::string sql) { return conn_->execute(std::move(sql)); }
    asio::awaitable<DbResult<Notification>> wait_notification() { return conn_->wait_notification(); }

    Connection& connection() noexcept { return *conn_; }
    Connection* operator->() noexcept { return conn_.get(); }

    // Closes the connection now instead of returning it (e.g. after a failed
    // unlock whose effect is unknown). Never fails.
    void discard() noexcept;
    // Returns the connection now (or closes it, as the destructor would).
    void release() noexcept;

private:
    std::shared_ptr<Pool> pool_;
    std::unique_ptr<Connection> conn_;
};

struct PoolStatus {
    std::uint32_t open = 0;     // connections that exist or are being opened
    std::uint32_t idle = 0;     // of those, waiting in the pool
    std::uint32_t waiting = 0;  // callers waiting for a connection
    bool closed = false;
};

class Pool : public std::enable_shared_from_this<Pool> {
public:
    // A pool that opens connections on demand; opens nothing yet. Thread-safe.
    static std::shared_ptr<Pool> create(ConnectSettings settings, PoolLimits limits);
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // Waits for a connection: an idle one (pinged first), a new one while
    // fewer than max_connections are open, else the next one returned, in
    // the order callers asked. A new connection the server refuses (Server
    // failure) while the pool holds others sends the caller back in line
    // for those, and the pool opens no more until refused_backoff has passed.
    // Waiting in line is bounded by acquire_timeout, connecting by it and the
    // settings' connect_timeout, a ping by the statement wait limit. Fails
    // with PoolTimeout, PoolClosed, a connect failure (Io/Server/Other),
    // Other "operation cancelled", or Forked in a child of the process that
    // made the pool. However the call is abandoned, its slot comes back.
    // Thread-safe.
    asio::awaitable<DbResult<PooledConn>> acquire();

    // One statement on a connection of the pool. Fails as acquire and
    // Connection::query. Thread-safe.
    asio::awaitable<DbResult<Rows>> query(std::string sql, Params params);
    template <class... P>
        requires(!is_params_list_v<P...>)
    asio::awaitable<DbResult<Rows>> query(std::string sql, P&&... p) {
        return query(std::move(sql), params(std::forward<P>(p)...));
    }
    // One simple-protocol text on a connection of the pool. Thread-safe.
    asio::awaitable<DbStatus> execute(std::string sql);

    // Fails every waiter with PoolClosed, closes idle connections now and the
    // others when they return; later acquires fail with PoolClosed.
    // Idempotent, thread-safe.
    void close() noexcept;

    PoolStatus status() const;
    const PoolLimits& limits() const noexcept { return limits_; }

private:
    friend class PooledConn;
    struct Waiter;
    struct Grant;
    class Permit;
    struct Claim;
    class WaitTicket;

    Pool(ConnectSettings settings, PoolLimits limits);
    Claim claim(Grant grant);
    void give_back(std::unique_ptr<Connection> conn, bool discard) noexcept;
    void release_permit() noexcept;
    void slot_freed_locked(std::vector<std::shared_ptr<Waiter>>& wake);
    std::uint32_t open_limit_locked(std::chrono::steady_clock::time_point now) const noexcept;
    bool note_refusal() noexcept;
    void note_connected() noexcept;
    void reap_locked(std::chrono::steady_clock::time_point now, std::vector<std::unique_ptr<Connection>>& out);
    bool expired(const Connection& c, std::chrono::steady_clock::time_point now) const noexcept;
    void arm_reaper_locked();
    void reap_now() noexcept;

    const ConnectSettings settings_;
    const PoolLimits limits_;
    const std::uint64_t fork_generation_;  // of the process that made it

    mutable std::mutex mutex_;
    bool closed_ = false;
    std::uint32_t open_ = 0;
    // How many connections the server was last seen to take: max_connections
    // until it refuses one, then what the pool held at that moment, raised
    // one connection at a time as tries after the back-off succeed.
    std::uint32_t ceiling_;
    std::chrono::steady_clock::time_point refused_at_{};
    std::vector<std::unique_ptr<Connection>> idle_;  // most recently returned last
    std::deque<std::shared_ptr<Waiter>> waiters_;    // first come, first served
    // Closes idle connections past their time even when nobody uses the pool.
    // It runs on the shared runtime, not on the callers' executors, so a
    // pending reap never keeps a caller's io_context busy.
    std::unique_ptr<asio::steady_timer> reaper_;
    bool reaper_armed_ = false;
};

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
