#include "pg/connection.hpp"

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <fcntl.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <tuple>

#include "common/url_redaction.hpp"
#include "pg/fork_gate.hpp"
#include "pg/host_lookup.hpp"
#include "pg/libpq_failure.hpp"
#include "runtime/runtime.hpp"
#include "runtime/spin_gate.hpp"

namespace kelto::pg {
namespace {

using asio::experimental::as_tuple;
using Descriptor = asio::posix::stream_descriptor;

// Statements beyond this many distinct texts per connection run unnamed, so
// callers that build SQL dynamically cannot grow a connection without bound.
constexpr std::size_t kMaxCachedStatements = 256;

// The server plans a prepared statement once, for the tables as they are
// then, and keeps that plan. A table that grows fast (a fresh database's
// first minutes, or one emptied by a purge and filling again) soon outgrows
// a plan made while it was small, one that scans it whole where it should
// probe an index, and the statistics that would have the server plan again
// arrive only with autovacuum's next pass. A statement prepared afresh this
// often is planned for the table as it stands: a few plannings a second at
// most, against statements that stay cheap as their tables grow. Where the
// pool hears that its callers' tables grew fast, it asks for fresh plans at
// once (require_plan_generation) rather than after this.
constexpr auto kPlanLifetime = std::chrono::seconds(2);

void ignore_notice(void*, const char*) {}

using Clock = std::chrono::steady_clock;

DbFailure cancelled() { return DbFailure::cancelled(); }
DbFailure silent_server() { return DbFailure::io("the server did not answer in time; connection closed"); }

DbFailure wait_failure(const asio::error_code& ec) {
    if (ec == asio::error::operation_aborted) return cancelled();
    return DbFailure::io(ec.message());
}

// Whether the awaiting operation was asked to stop. Checked before each
// wait: a request that came while the coroutine was running reaches no
// wait started afterwards, and with throw_if_cancelled off nothing else
// would stop it. Read into a variable first: g++ 12 miscompiles a member
// call on a co_await expression inside a condition (SIGILL at run time).
bool cancel_requested(const asio::cancellation_state& state) {
    return state.cancelled() != asio::cancellation_type::none;
}

// Our own descriptor for the connection's socket. A duplicate rather than the
// socket itself: libpq closes its socket on its own when the connection
// fails, and a descriptor we own can never end up closing or deregistering a
// number that has since been reused for something else. An open connection
// makes one and keeps it (Connection::socket): registering a descriptor costs
// a dup, two epoll_ctl calls and a close, too much to pay per statement.
DbResult<Descriptor> watch_socket(const asio::any_io_executor& ex, PGconn* c) {
    int fd = PQsocket(c);
    if (fd < 0) return DbFailure::io("connection is closed");
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return DbFailure::other(std::string("cannot watch the connection's socket: ") + std::strerror(errno));
    Descriptor sd(ex);
    asio::error_code ec;
    sd.assign(copy, ec);
    if (ec) {
        ::close(copy);
        return DbFailure::other("cannot watch the connection's socket: " + ec.message());
    }
    return sd;
}

// Pushes out what libpq has buffered, reading meanwhile so the server never
// stalls on a full socket.
asio::awaitable<std::optional<DbFailure>> flush_all(PGconn* c, Descriptor* sd, WatchdogArm* dog) {
    for (;;) {
        int r = PQflush(c);
        if (r == 0) co_return std::nullopt;
        if (r < 0) co_return connection_failure(c);
        if (auto cs = co_await asio::this_coro::cancellation_state; cancel_requested(cs)) co_return cancelled();
        auto [ec] = co_await sd->async_wait(Descriptor::wait_write, as_tuple(asio::use_awaitable));
        if (ec) co_return wait_failure(ec);
        dog->progress();
        if (!PQconsumeInput(c)) co_return connection_failure(c);
    }
}

// How long a statement's worker polls for the reply before it waits in the
// reactor, when nothing else is in flight (SpinGate). A reply from a server
// nearby takes tens of microseconds; waking a worker that slept in epoll
// takes as long again, and longer on a quiet machine. Bounded, so that a
// slow statement costs at most this much CPU.
constexpr auto kReplySpin = std::chrono::microseconds(200);

enum class Polled { complete, lost, pending };

// Reads whatever the socket holds until libpq has the whole reply, for at
// most kReplySpin, and only while `waiting` may spin.
Polled poll_for_reply(PGconn* c, const SpinGate::Waiting& waiting) {
    if (!waiting.may_spin()) return Polled::pending;
    const auto now = Clock::now();
    if (!this_thread_may_spin(now)) return Polled::pending;
    const auto until = now + kReplySpin;
    for (;;) {
        if (!PQconsumeInput(c)) return Polled::lost;
        if (!PQisBusy(c)) return Polled::complete;
        if (Clock::now() >= until || !waiting.may_spin()) return Polled::pending;
        // About a microsecond between reads: a read finding nothing is a
        // system call, and the reply needs tens of them anyway.
        for (int i = 0; i < 32; ++i) cpu_relax();
    }
}

struct Collected {
    PgResultPtr last;                 // the last result that was not an error
    std::optional<DbFailure> failure;  // the first error the server reported
};

// Reads results until libpq says the command is complete. A failure of the
// returned DbResult means the connection itself failed or the wait was
// cancelled; server errors are in Collected::failure.
asio::awaitable<DbResult<Collected>> collect_results(PGconn* c, Descriptor* sd, WatchdogArm* dog) {
    Collected out;
    SpinGate::Waiting waiting(SpinGate::process());
    bool polled = false;
    for (;;) {
        while (PQisBusy(c)) {
            if (auto cs = co_await asio::this_coro::cancellation_state; cancel_requested(cs)) co_return cancelled();
            // Once per statement: after a reply that came in pieces, the
            // rest is waited for in the reactor.
            if (!polled) {
                polled = true;
                Polled p = poll_for_reply(c, waiting);
                if (p == Polled::lost) co_return connection_failure(c);
                if (p == Polled::complete) {
                    dog->progress();
                    break;
                }
            }
            auto [ec] = co_await sd->async_wait(Descriptor::wait_read, as_tuple(asio::use_awaitable));
            if (ec) co_return wait_failure(ec);
            dog->progress();
            if (!PQconsumeInput(c)) co_return connection_failure(c);
        }
        PgResultPtr r(PQgetResult(c));
        if (!r) break;
        switch (PQresultStatus(r.get())) {
            case PGRES_FATAL_ERROR:
                if (!out.failure) out.failure = result_failure(c, r.get());
                break;
            case PGRES_COPY_IN:
            case PGRES_COPY_OUT:
            case PGRES_COPY_BOTH:
                co_return DbFailure::other("COPY is not supported on this connection");
            default:
                out.last = std::move(r);
        }
    }
    co_return out;
}

// After a send: flushes and reads every result of the exchange, for at most
// `limit` without hearing from the server (none: no limit). A send that
// failed or an exchange cut short leaves the connection mid-statement, so it
// is marked broken (`busy` is left to the caller once the exchange is whole).
// A silent server gets its connection shut down and an Io failure.
asio::awaitable<DbResult<Collected>> complete_exchange(PGconn* c, Descriptor* sd, bool sent, bool& busy, bool& broken,
                                                       Watchdog* watchdog, std::optional<Clock::duration> limit) {
    if (!sent) {
        busy = false;
        if (PQstatus(c) == CONNECTION_BAD) broken = true;
        co_return connection_failure(c);
    }
    WatchdogArm dog(limit ? watchdog : nullptr, sd->native_handle(), limit ? Clock::now() + *limit : Clock::now(),
                    limit.value_or(Clock::duration::zero()));
    std::optional<DbFailure> failure = co_await flush_all(c, sd, &dog);
    std::optional<DbResult<Collected>> got;
    if (!failure) got.emplace(co_await collect_results(c, sd, &dog));
    if (dog.disarm()) {
        broken = true;  // its socket is shut down
        if (failure || !*got) co_return silent_server();
    }
    if (failure) {
        broken = true;
        co_return *failure;
    }
    if (!*got) broken = true;
    co_return std::move(*got);
}

std::optional<Notification> take_notification(PGconn* c) {
    std::unique_ptr<PGnotify, decltype(&PQfreemem)> n(PQnotifies(c), &PQfreemem);
    if (!n) return std::nullopt;
    Notification out;
    out.channel = n->relname ? n->relname : "";
    out.payload = n->extra ? n->extra : "";
    out.backend_pid = n->be_pid;
    return out;
}

std::string statement_key(const std::string& sql, const Params& params) {
    std::string key = sql;
    key.push_back('\0');
    for (const Param& p : params) {
        Oid t = p.is_null() ? oid::kUnknown : p.type();
        key.append(reinterpret_cast<const char*>(&t), sizeof t);
    }
    return key;
}

}  // namespace

// Closing a TLS connection frees OpenSSL state.
void PgConnDeleter::operator()(pg_conn* c) const noexcept {
    ForkGate gate;
    PQfinish(c);
}

bool connected_to_itself(int fd) noexcept {
    if (fd < 0) return false;
    sockaddr_storage local{}, peer{};
    socklen_t local_len = sizeof local, peer_len = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) return false;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) return false;  // not connected yet
    if (local.ss_family != peer.ss_family) return false;
    if (local.ss_family == AF_INET) {
        const auto& l = reinterpret_cast<const sockaddr_in&>(local);
        const auto& p = reinterpret_cast<const sockaddr_in&>(peer);
        return l.sin_port == p.sin_port && l.sin_addr.s_addr == p.sin_addr.s_addr;
    }
    if (local.ss_family == AF_INET6) {
        const auto& l = reinterpret_cast<const sockaddr_in6&>(local);
        const auto& p = reinterpret_cast<const sockaddr_in6&>(peer);
        return l.sin6_port == p.sin6_port && std::memcmp(&l.sin6_addr, &p.sin6_addr, sizeof l.sin6_addr) == 0;
    }
    return false;
}

Connection::Connection(PgConnPtr conn, std::shared_ptr<Watchdog> watchdog, std::optional<Clock::duration> wait_limit)
    : conn_(std::move(conn)),
      watchdog_(std::move(watchdog)),
      default_wait_limit_(wait_limit),
      wait_limit_(wait_limit),
      fork_generation_(kelto::fork_generation()),
      created_at_(Clock::now()),
      idle_since_(created_at_) {}

Connection::~Connection() {
    if (fork_generation_ == kelto::fork_generation()) {
        if (watchdog_) watchdog_->retire();
        return;
    }
    // A copy inherited through fork(): the socket still carries the parent's
    // session. Point our descriptor at /dev/null so that PQfinish's goodbye
    // goes nowhere, and leave the watchdog alone: its timer belongs to the
    // parent's runtime.
    if (int fd = PQsocket(conn_.get()); fd >= 0) {
        int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null_fd >= 0) {
            ::dup2(null_fd, fd);
            ::close(null_fd);
        }
    }
    (void)new std::shared_ptr<Watchdog>(std::move(watchdog_));
    // Our watched copy is registered with the parent's reactor (whose epoll
    // set the child shares): deregistering it here would blind the parent's
    // connection. Close the child's number only and leave the object alone.
    if (socket_) ::close(socket_.release()->native_handle());
}

namespace {

// The host lookup on the blocking pool. A plain function returning the
// awaitable: g++ 12 destroys a lambda temporary inside a co_await twice.
asio::awaitable<DbResult<ConnParams>> lookup_hosts(ConnParams params) {
    return Runtime::shared().run_blocking([p = std::move(params)]() mutable { return resolve_hosts(std::move(p)); });
}

DbFailure redacted(DbFailure f, const std::vector<std::string>& secrets) {
    f.message = redact_secrets(std::move(f.message), secrets);
    return f;
}

}  // namespace

asio::awaitable<DbResult<std::unique_ptr<Connection>>> Connection::connect(ConnectSettings settings) {
    auto deadline = saturating_add(Clock::now(), settings.connect_timeout);
    return connect(std::move(settings), deadline);
}

asio::awaitable<DbResult<std::unique_ptr<Connection>>> Connection::connect(ConnectSettings settings,
                                                                            Clock::time_point deadline) {
    const auto& secrets = settings.secrets;
    if (auto cs = co_await asio::this_coro::cancellation_state; cancel_requested(cs)) co_return cancelled();
    if (needs_host_lookup(settings.params)) {
        auto resolved = co_await lookup_hosts(settings.params);
        if (!resolved) co_return redacted(std::move(resolved).error(), secrets);
        settings.params = std::move(*resolved);
        if (auto cs = co_await asio::this_coro::cancellation_state; cancel_requested(cs)) co_return cancelled();
    }
    std::vector<const char*> keys, values;
    for (const auto& [k, v] : settings.params) {
        keys.push_back(k.c_str());
        values.push_back(v.c_str());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);

    PgConnPtr conn;
    {
        ForkGate gate;  // libpq works out the defaults (the user name) under its thread lock
        conn.reset(PQconnectStartParams(keys.data(), values.data(), 0));
    }
    if (!conn) co_return DbFailure::other("out of memory");
    PGconn* c = conn.get();
    if (PQstatus(c) == CONNECTION_BAD) co_return redacted(classify_connect_failure(PQerrorMessage(c)), secrets);
    // Verbose errors carry the SQLSTATE of a refusal; libpq offers it no other way while connecting.
    PQsetErrorVerbosity(c, PQERRORS_VERBOSE);
    PQsetNoticeProcessor(c, &ignore_notice, nullptr);

    auto watchdog = Watchdog::create();
    auto ex = co_await asio::this_coro::executor;
    PostgresPollingStatusType st = PGRES_POLLING_WRITING;
    while (st != PGRES_POLLING_OK) {
        if (st == PGRES_POLLING_FAILED) co_return redacted(classify_connect_failure(PQerrorMessage(c)), secrets);
        if (auto cs = co_await asio::this_coro::cancellation_state; cancel_requested(cs)) co_return cancelled();
        asio::error_code ec;
        bool expired = false;
        {
            // The socket may change between polls (another address, a retry
            // without TLS), so watch whatever it is now.
            auto sd = watch_socket(ex, c);
            if (!sd) co_return std::move(sd).error();
            WatchdogArm dog(watchdog.get(), sd->native_handle(), deadline);
            auto wait = st == PGRES_POLLING_READING ? Descriptor::wait_read : Descriptor::wait_write;
            std::tie(ec) = co_await sd->async_wait(wait, as_tuple(asio::use_awaitable));
            expired = dog.disarm();
        }
        if (expired) co_return DbFailure::io("timeout expired");
        if (ec) co_return wait_failure(ec);
        if (connected_to_itself(PQsocket(c))) co_return DbFailure::io("connection refused");
        {
            ForkGate gate;  // TLS and SCRAM run OpenSSL, Kerberos its own library
            st = PQconnectPoll(c);
        }
    }
    PQsetErrorVerbosity(c, PQERRORS_DEFAULT);
    if (PQsetnonblocking(c, 1) != 0) co_return redacted(connection_failure(c), secrets);
    co_return std::unique_ptr<Connection>(
        new Connection(std::move(conn), std::move(watchdog), statement_wait_limit(settings.statement_timeout)));
}

DbResult<Descriptor*> Connection::socket() {
    if (socket_) return socket_.get();
    if (fork_generation_ != kelto::fork_generation()) {
        // The session belongs to the parent process; a second user would
        // interleave its messages with the parent's.
        broken_ = true;
        return DbFailure{DbFailure::Kind::Forked, std::nullopt,
                         "this connection was opened before the process forked and cannot be used in the child"};
    }
    // Registered with the shared runtime's reactor, which outlives every
    // caller's executor: a connection may serve callers on several
    // io_contexts in turn, and its registration must not die with one of
    // them. Completions still run on each caller's own executor.
    auto sd = watch_socket(Runtime::shared().executor(), conn_.get());
    if (!sd) {
        broken_ = true;
        return std::move(sd).error();
    }
    socket_ = std::make_unique<Descriptor>(std::move(*sd));
    return socket_.get();
}

bool Connection::is_broken() const noexcept { return broken_ || PQstatus(conn_.get()) != CONNECTION_OK; }

bool Connection::peer_closed() noexcept {
    // Readable while nothing was asked: the end of the stream, an error, or
    // a message sent on the way out (a FATAL just before the server
    // closes). libpq takes one read at a time and marks the connection bad
    // only on the read that finds the end, so read while there is more.
    for (int reads = 0; reads < 4 && !is_broken(); ++reads) {
        pollfd watch{PQsocket(conn_.get()), POLLIN, 0};
        if (::poll(&watch, 1, 0) <= 0) break;
        if (!PQconsumeInput(conn_.get())) broken_ = true;
    }
    return is_broken();
}

bool Connection::is_idle() const noexcept {
    return !busy_ && !is_broken() && PQtransactionStatus(conn_.get()) == PQTRANS_IDLE;
}

bool Connection::in_transaction() const noexcept {
    auto t = PQtransactionStatus(conn_.get());
    return t == PQTRANS_INTRANS || t == PQTRANS_INERROR;
}

int Connection::server_version() const noexcept { return PQserverVersion(conn_.get()); }

asio::awaitable<DbResult<Rows>> Connection::query(std::string sql, Params params) {
    if (is_broken()) co_return DbFailure::io("connection is broken");
    if (busy_) co_return DbFailure::other("connection is already running a statement");
    // Nothing sent yet: the connection stays usable.
    if (auto cs = co_await asio::this_coro::cancellation_state; cancel_requested(cs)) co_return cancelled();
    for (std::size_t i = 0; i < params.size(); ++i) {
        const Param& p = params[i];
        if (!p.is_null() && p.format() == 0 && p.data().find('\0') != std::string::npos)
            co_return DbFailure::unsendable("text parameter $" + std::to_string(i + 1) + " contains a NUL byte");
    }
    co_return co_await run(std::move(sql), std::move(params));
}

asio::awaitable<DbResult<Rows>> Connection::run(std::string sql, Params params) {
    PGconn* c = conn_.get();
    auto sd = socket();
    if (!sd) co_return std::move(sd).error();
    const int n = static_cast<int>(params.size());
    std::vector<Oid> types(params.size());
    std::vector<const char*> values(params.size());
    std::vector<int> lengths(params.size()), formats(params.size());
    for (std::size_t i = 0; i < params.size(); ++i) {
        const Param& p = params[i];
        types[i] = p.is_null() ? oid::kUnknown : p.type();
        values[i] = p.is_null() ? nullptr : p.data().c_str();
        lengths[i] = static_cast<int>(p.data().size());
        formats[i] = p.is_null() ? 0 : p.format();
    }

    std::string key = statement_key(sql, params);
    auto cached = statements_.find(key);
    // Inside a failed transaction the server would refuse the DEALLOCATE and
    // keep the old statement for the connection's life; the statement then
    // fails anyway, so its plan is renewed by a later call.
    if (cached != statements_.end() &&
        (Clock::now() - cached->second.at >= kPlanLifetime || cached->second.generation < plan_generation_) &&
        PQtransactionStatus(c) != PQTRANS_INERROR) {
        const std::string stale = std::move(cached->second.name);
        statements_.erase(cached);
        cached = statements_.end();
        // The server refusing leaves the old statement behind, which is all;
        // anything else ends the call.
        auto dropped = co_await run_simple("DEALLOCATE " + stale, wait_limit_);
        if (!dropped && dropped.error().kind != DbFailure::Kind::Server) co_return std::move(dropped).error();
    }

    // From here until the last result is read, an interruption leaves the
    // connection mid-statement: busy_ stays set and the pool closes it.
    busy_ = true;
    bool named = cached != statements_.end() || statements_.size() < kMaxCachedStatements;
    std::string name;
    if (cached != statements_.end()) {
        name = cached->second.name;
    } else if (named) {
        name = "kelto_s" + std::to_string(next_statement_++);
        bool sent = PQsendPrepare(c, name.c_str(), sql.c_str(), n, types.data());
        auto prepared = co_await complete_exchange(c, *sd, sent, busy_, broken_, watchdog_.get(), wait_limit_);
        if (!prepared) co_return std::move(prepared).error();
        if (prepared->failure) {
            busy_ = false;
            co_return *prepared->failure;
        }
        statements_.emplace(std::move(key), Prepared{name, Clock::now(), plan_generation_});
    }

    bool sent = named ? PQsendQueryPrepared(c, name.c_str(), n, values.data(), lengths.data(), formats.data(), 1)
                      : PQsendQueryParams(c, sql.c_str(), n, types.data(), values.data(), lengths.data(),
                                          formats.data(), 1);
    auto got = co_await complete_exchange(c, *sd, sent, busy_, broken_, watchdog_.get(), wait_limit_);
    if (!got) co_return std::move(got).error();
    busy_ = false;
    if (got->failure) {
        // Someone deallocated our statement (DISCARD ALL, DEALLOCATE): prepare it afresh next time.
        if (named && got->failure->sqlstate == std::optional<std::string>("26000"))
            statements_.erase(statement_key(sql, params));
        co_return *got->failure;
    }
    co_return Rows(std::move(got->last));
}

asio::awaitable<DbStatus> Connection::execute(std::string sql) {
    if (is_broken()) co_return DbFailure::io("connection is broken");
    if (busy_) co_return DbFailure::other("connection is already running a statement");
    if (auto cs = co_await asio::this_coro::cancellation_state; cancel_requested(cs)) co_return cancelled();
    co_return co_await run_simple(std::move(sql), wait_limit_);
}

asio::awaitable<DbStatus> Connection::ping() { return execute(std::string()); }

asio::awaitable<DbStatus> Connection::ping(Clock::time_point deadline) {
    if (is_broken()) co_return DbFailure::io("connection is broken");
    if (busy_) co_return DbFailure::other("connection is already running a statement");
    if (auto cs = co_await asio::this_coro::cancellation_state; cancel_requested(cs)) co_return cancelled();
    const auto left = std::max(deadline - Clock::now(), Clock::duration::zero());
    co_return co_await run_simple(std::string(), wait_limit_ ? std::min(*wait_limit_, left) : left);
}

asio::awaitable<DbStatus> Connection::run_simple(std::string sql, std::optional<Clock::duration> limit) {
    PGconn* c = conn_.get();
    auto sd = socket();
    if (!sd) co_return std::move(sd).error();
    busy_ = true;
    auto got = co_await complete_exchange(c, *sd, PQsendQuery(c, sql.c_str()) != 0, busy_, broken_, watchdog_.get(),
                                          limit);
    if (!got) co_return std::move(got).error();
    busy_ = false;
    if (got->failure) co_return *got->failure;
    co_return Unit{};
}

asio::awaitable<DbResult<Notification>> Connection::wait_notification() {
    PGconn* c = conn_.get();
    if (is_broken()) co_return DbFailure::io("connection is broken");
    if (busy_) co_return DbFailure::other("connection is already running a statement");
    if (!PQconsumeInput(c)) {
        broken_ = true;
        co_return connection_failure(c);
    }
    if (auto n = take_notification(c)) co_return std::move(*n);
    auto sd = socket();
    if (!sd) co_return std::move(sd).error();
    for (;;) {
        // Nothing is in flight while we wait, so a cancelled wait leaves the connection usable.
        if (auto cs = co_await asio::this_coro::cancellation_state; cancel_requested(cs)) co_return cancelled();
        auto [ec] = co_await (*sd)->async_wait(Descriptor::wait_read, as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted) co_return cancelled();
        if (ec) {
            broken_ = true;
            co_return DbFailure::io(ec.message());
        }
        if (!PQconsumeInput(c)) {
            broken_ = true;
            co_return connection_failure(c);
        }
        if (auto n = take_notification(c)) co_return std::move(*n);
    }
}

DbResult<std::optional<Notification>> Connection::poll_notification() {
    PGconn* c = conn_.get();
    if (is_broken()) return DbFailure::io("connection is broken");
    if (busy_) return DbFailure::other("connection is already running a statement");
    if (auto n = take_notification(c)) return n;
    if (!PQconsumeInput(c)) {
        broken_ = true;
        return connection_failure(c);
    }
    return take_notification(c);
}

std::optional<Notification> Connection::queued_notification() { return take_notification(conn_.get()); }

}  // namespace kelto::pg
