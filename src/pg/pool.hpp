// The connection pool every PostgreSQL backend runs its SQL on. A backend
// gets its pool from connect_pool (open_database.hpp), which also proves the
// server usable.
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

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/duration.hpp"
#include "pg/connect_backoff.hpp"
#include "pg/connection.hpp"
#include "pg/db_result.hpp"
#include "pg/growth_marks.hpp"
#include "runtime/async_semaphore.hpp"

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

// A connection borrowed from a pool, with its place among the pool's
// max_connections. On destruction it goes back to the pool if it is idle (no
// transaction, nothing in flight, not broken) and young enough; otherwise it
// is closed. Either way the place goes to the next caller in line. Move-only;
// use from one task at a time.
class PooledConn {
public:
    PooledConn(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> conn, AsyncSemaphore::Permit turn) noexcept;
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
    // Keeps the connection usable now but closes it instead of returning it
    // once released (its session was changed in a way it could not undo).
    void close_on_release() noexcept { close_on_release_ = true; }
    // Returns the connection now (or closes it, as the destructor would).
    void release() noexcept;

private:
    void give_back(bool discard) noexcept;

    std::shared_ptr<Pool> pool_;
    std::unique_ptr<Connection> conn_;
    AsyncSemaphore::Permit turn_;  // released after the connection is back
    bool close_on_release_ = false;
};

struct PoolStatus {
    std::uint32_t open = 0;     // connections that exist or are being opened
    std::uint32_t idle = 0;     // of those, waiting in the pool
    std::uint32_t waiting = 0;  // callers waiting for a connection
    bool closed = false;
    std::uint32_t connect_failures = 0;  // failed connects since the last success
    // While connect_failures > 0: when the next connect may be tried.
    std::chrono::steady_clock::time_point connect_retry_at{};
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
    // for those, and the pool opens no more until refused_backoff has passed;
    // then the line is woken to try one more. Any other failed connect
    // starts a back-off (ConnectBackoff: attempts paced by time, from 50 ms
    // apart, doubling, at most 1 s, so one that hangs does not hold up the
    // next; up to three out at once, and never every slot of a pool of more
    // than one; ended by a success): a caller that would open a connection
    // between them fails at once with the last attempt's failure.
    // The whole call ends by acquire_timeout: waiting in line, pinging an
    // idle connection (also bounded by the statement wait limit) and
    // connecting (also by the settings' connect_timeout; a connect that the
    // call's own time cuts short fails with PoolTimeout and, saying nothing
    // of the server, starts no back-off). Once a ping fails, the
    // connections idle as long as that one are closed unpinged. Fails
    // with PoolTimeout, PoolClosed, a connect failure (Io/Server/Other),
    // Cancelled, or Forked in a child of the process that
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

    // For callers whose statements insert rows: `rows` more rows in their
    // tables. Each time the rows so reported double, every connection of the
    // pool prepares its statements afresh at their next use, so a plan made
    // while a table was small (and cheapest read whole) is not kept while
    // the table grows past it. Thread-safe, never waits.
    void note_rows_added(std::uint64_t rows) noexcept;

private:
    friend class PooledConn;
    class OpenSlot;

    Pool(ConnectSettings settings, PoolLimits limits);
    void give_back(std::unique_ptr<Connection> conn, bool discard) noexcept;
    void release_open_slot(const ConnectBackoff::Attempt& attempt, bool unsettled) noexcept;
    std::uint32_t open_limit_locked(std::chrono::steady_clock::time_point now) const noexcept;
    void sync_turns_locked(std::chrono::steady_clock::time_point now, AsyncSemaphore::Wakeups& wakeups) noexcept;
    void sync_turns() noexcept;
    bool note_refusal() noexcept;
    void arm_backoff_locked();
    void end_backoff() noexcept;
    void note_connected(OpenSlot& slot) noexcept;
    void note_connect_failed(OpenSlot& slot, const DbFailure& failure);
    void discard_idle_since(std::chrono::steady_clock::time_point since) noexcept;
    void keep_unchecked(std::unique_ptr<Connection> conn) noexcept;
    void reap_locked(std::chrono::steady_clock::time_point now, std::vector<std::unique_ptr<Connection>>& out);
    bool expired(const Connection& c, std::chrono::steady_clock::time_point now) const noexcept;
    void arm_reaper_locked();
    void reap_now() noexcept;

    const ConnectSettings settings_;
    const PoolLimits limits_;
    const std::uint64_t fork_generation_;  // of the process that made it
    GrowthMarks growth_;
    // Raised at each mark of growth_; handed to every connection it lends.
    std::atomic<std::uint64_t> plan_generation_{0};

    // Callers holding a connection or opening one, first come first served:
    // as many turns as connections may be open now (open_limit_locked), so a
    // caller with a turn finds an idle connection or room to open one.
    AsyncSemaphore turns_;

    mutable std::mutex mutex_;  // taken before turns_'s, never after
    bool closed_ = false;
    std::uint32_t open_ = 0;
    // How many connections the server was last seen to take: max_connections
    // until it refuses one, then what the pool held at that moment, raised
    // one connection at a time as tries after the back-off succeed.
    std::uint32_t ceiling_;
    std::chrono::steady_clock::time_point refused_at_{};
    std::uint32_t turns_limit_;  // what turns_ was last resized to
    std::vector<std::unique_ptr<Connection>> idle_;  // most recently returned last
    // Closes idle connections past their time even when nobody uses the pool.
    // It runs on the shared runtime, not on the callers' executors, so a
    // pending reap never keeps a caller's io_context busy.
    std::unique_ptr<asio::steady_timer> reaper_;
    bool reaper_armed_ = false;
    // Ends a back-off after a refusal for the callers in line (see
    // arm_backoff_locked); on the shared runtime, like the reaper.
    std::unique_ptr<asio::steady_timer> backoff_timer_;
    bool backoff_armed_ = false;
    // Whether a new connection may be tried, after connects failed.
    ConnectBackoff backoff_;
};

}  // namespace kelto::pg
