// One PostgreSQL connection driven without blocking: libpq in non-blocking
// mode, with every wait done on the connection's socket through Asio.
//
// Statements go through the extended protocol with explicit parameter lengths
// and binary results, as prepared statements cached per connection, each
// prepared afresh once its plan is a few seconds old. A
// statement abandoned half-way (cancellation, lost connection) leaves the
// connection marked broken; it is never used again.
//
// Thread-safety: a Connection serves one task at a time (the pool hands it to
// one holder); its operations may run on any thread of the runtime, one after
// another. Cancellation through the awaiting coroutine's cancellation slot
// abandons the operation at once, whether or not the coroutine throws on
// cancellation (asio's throw_if_cancelled).
//
// In a child of fork() a connection opened by the parent is never used; its
// release closes only the child's descriptor, leaving the parent's session.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "common/duration.hpp"
#include "pg/connect_settings.hpp"
#include "pg/db_result.hpp"
#include "pg/params.hpp"
#include "pg/rows.hpp"
#include "pg/watchdog.hpp"

struct pg_conn;  // libpq's PGconn

namespace kelto::pg {

struct PgConnDeleter {
    void operator()(pg_conn* c) const noexcept;
};
using PgConnPtr = std::unique_ptr<pg_conn, PgConnDeleter>;

// A LISTEN notification.
struct Notification {
    std::string channel;
    std::string payload;
    int backend_pid = 0;
};

class Connection {
public:
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Opens a connection: host names are looked up on the blocking pool, and
    // the whole attempt ends by `deadline` (by default settings.connect_timeout
    // from now). Fails with DbFailure: Io for socket-level failures (message:
    // the error kind, e.g. "connection refused", or "timeout expired" at the
    // deadline), Server with the SQLSTATE and primary text when the server
    // refuses (wrong password, no such database, starting up), Other for the
    // rest; Cancelled when cancelled. Messages never
    // carry the settings' secrets.
    static asio::awaitable<DbResult<std::unique_ptr<Connection>>> connect(ConnectSettings settings);
    static asio::awaitable<DbResult<std::unique_ptr<Connection>>> connect(
        ConnectSettings settings, std::chrono::steady_clock::time_point deadline);

    // Runs one statement with parameters ($1, $2, ...) and returns its rows.
    // Fails with Server (SQLSTATE) when the server rejects it, Io when the
    // connection is lost or stays silent past the statement wait limit (the
    // connection is then shut down), Unsendable for a NUL in a text
    // parameter (nothing is sent), Other for other client-side problems (a
    // broken connection, cancellation).
    asio::awaitable<DbResult<Rows>> query(std::string sql, Params params);
    // The same with the parameters listed: query(sql, key, Param::bytes(v)).
    // Prefer this form inside coroutines: g++ 12 cannot compile a braced
    // list ({key, ...}) in the same expression as co_await.
    template <class... P>
        requires(!is_params_list_v<P...>)
    asio::awaitable<DbResult<Rows>> query(std::string sql, P&&... p) {
        return query(std::move(sql), params(std::forward<P>(p)...));
    }

    // Sends SQL text without parameters through the simple protocol (several
    // statements allowed, e.g. BEGIN, DDL) and drains every result; the first
    // failure is returned once all results are read. Same failures as query.
    asio::awaitable<DbStatus> execute(std::string sql);

    // A round trip to the server (an empty statement). Same failures as query.
    asio::awaitable<DbStatus> ping();
    // The same, given up (Io, the connection shut down) at `deadline` if the
    // statement wait limit has not ended it before.
    asio::awaitable<DbStatus> ping(std::chrono::steady_clock::time_point deadline);

    // Waits for the next notification of a channel this connection LISTENs
    // on. Cancelling the wait leaves the connection usable. Fails with Io
    // when the connection is lost.
    asio::awaitable<DbResult<Notification>> wait_notification();
    // The next notification received, without waiting: from libpq's queue,
    // else from what the socket holds now; nullopt when there is none. For
    // callers that watch the socket themselves (see native()). Fails with Io
    // when the connection is lost.
    DbResult<std::optional<Notification>> poll_notification();
    // The next notification libpq has already received (while running
    // statements, say), without touching the socket; nullopt when none.
    std::optional<Notification> queued_notification();

    // Whether the server is known to have closed this idle connection (a
    // restart, a cut network): looks at the socket without waiting and reads
    // what arrived meanwhile. False when nothing says so, which proves
    // nothing about a silent peer. Never fails; one poll(2).
    bool peer_closed() noexcept;

    // Connected, nothing in flight, not broken and outside any transaction:
    // the only state in which a connection may be reused by someone else.
    bool is_idle() const noexcept;
    bool is_broken() const noexcept;
    // Inside a transaction block (idle in it, or failed in it).
    bool in_transaction() const noexcept;
    // server_version_num of the server, e.g. 170012.
    int server_version() const noexcept;

    // For a caller that changes the session's statement_timeout (a
    // migration's long statements): the network wait limit to go with it,
    // until restore_statement_timeout().
    void set_statement_timeout(Duration timeout) noexcept { wait_limit_ = statement_wait_limit(timeout); }
    void restore_statement_timeout() noexcept { wait_limit_ = default_wait_limit_; }

    std::chrono::steady_clock::time_point created_at() const noexcept { return created_at_; }
    std::chrono::steady_clock::time_point idle_since() const noexcept { return idle_since_; }
    void set_idle_since(std::chrono::steady_clock::time_point t) noexcept { idle_since_ = t; }

    // Statements prepared before `generation` is required are prepared
    // afresh at their next use, whatever their age. Generations only grow: a
    // lower one than already required changes nothing.
    void require_plan_generation(std::uint64_t generation) noexcept {
        if (generation > plan_generation_) plan_generation_ = generation;
    }

    // The underlying libpq connection, for what this class does not wrap.
    pg_conn* native() noexcept { return conn_.get(); }

private:
    Connection(PgConnPtr conn, std::shared_ptr<Watchdog> watchdog,
               std::optional<std::chrono::steady_clock::duration> wait_limit);

    asio::awaitable<DbResult<Rows>> run(std::string sql, Params params);
    asio::awaitable<DbStatus> run_simple(std::string sql, std::optional<std::chrono::steady_clock::duration> limit);
    // The connection's socket as watched by the shared runtime's reactor,
    // registered on first use and kept for the connection's life; marks the
    // connection broken when it cannot be watched.
    DbResult<asio::posix::stream_descriptor*> socket();

    PgConnPtr conn_;
    // A duplicate of libpq's socket (see socket()); closed before conn_.
    std::unique_ptr<asio::posix::stream_descriptor> socket_;
    std::shared_ptr<Watchdog> watchdog_;
    std::optional<std::chrono::steady_clock::duration> default_wait_limit_, wait_limit_;
    std::uint64_t fork_generation_;  // of the process that opened it
    bool busy_ = false;    // a statement is in flight (or was abandoned mid-way)
    bool broken_ = false;  // never to be used again
    struct Prepared {
        std::string name;
        std::chrono::steady_clock::time_point at;  // when it was prepared, and so planned
        std::uint64_t generation;                   // the plan generation required then
    };
    std::unordered_map<std::string, Prepared> statements_;  // cache key -> prepared statement
    std::uint64_t next_statement_ = 0;
    std::uint64_t plan_generation_ = 0;  // see require_plan_generation
    std::chrono::steady_clock::time_point created_at_;
    std::chrono::steady_clock::time_point idle_since_;
};

// Whether TCP socket `fd` is connected to itself. Connecting to a port of
// this host that nobody listens on can end that way when the kernel picks
// the same port as the local one (simultaneous open), as a client that keeps
// trying while its server restarts eventually does: the socket would then
// hold the port the server needs to start again, and libpq would read its
// own startup message back as the server's answer. Connection::connect
// treats it as a refused connection. False for anything else. Exposed for
// tests.
bool connected_to_itself(int fd) noexcept;

}  // namespace kelto::pg
