#include "pg/pool.hpp"

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/experimental/deferred.hpp>

#include <algorithm>
#include <climits>
#include <exception>

#include "runtime/runtime.hpp"

namespace kelto::pg {
namespace {

using asio::experimental::as_tuple;
using Clock = std::chrono::steady_clock;

DbFailure pool_failure(DbFailure::Kind kind, std::string message) { return {kind, std::nullopt, std::move(message)}; }
DbFailure pool_timed_out() { return pool_failure(DbFailure::Kind::PoolTimeout, "connection pool timed out"); }
DbFailure pool_closed() { return pool_failure(DbFailure::Kind::PoolClosed, "connection pool closed"); }
DbFailure cancelled() { return DbFailure::other("operation cancelled"); }
DbFailure used_after_fork() {
    return pool_failure(DbFailure::Kind::Forked,
                        "this client was created before the process forked and cannot be used in the child; "
                        "create a new client after the fork");
}

bool cancel_requested(const asio::cancellation_state& state) {
    return state.cancelled() != asio::cancellation_type::none;
}

bool older_than(Clock::time_point since, Duration limit, Clock::time_point now) {
    return now - since >= std::chrono::duration_cast<Clock::duration>(limit.to_chrono());
}

}  // namespace

// What a waiter is handed, decided under the pool's lock.
struct Pool::Grant {
    enum class Kind { None, Conn, Permit, Closed } kind = Kind::None;
    std::unique_ptr<Connection> conn;  // for Conn
};

struct Pool::Waiter {
    explicit Waiter(const asio::any_io_executor& ex) : wakeup(ex, 1) {}
    // Buffered, so a wake-up sent before the waiter starts waiting is kept.
    asio::experimental::concurrent_channel<void(asio::error_code, int)> wakeup;
    Grant grant;  // guarded by Pool::mutex_
};

// A slot counted in open_ for a connection being opened: given back on every
// way out (failure, cancellation, an exception, a destroyed frame) unless a
// connection took it over.
class Pool::Permit {
public:
    explicit Permit(Pool* pool) noexcept : pool_(pool) {}
    Permit(Permit&& other) noexcept : pool_(std::exchange(other.pool_, nullptr)) {}
    Permit& operator=(Permit&& other) noexcept {
        if (this != &other) {
            if (pool_) pool_->release_permit();
            pool_ = std::exchange(other.pool_, nullptr);
        }
        return *this;
    }
    ~Permit() {
        if (pool_) pool_->release_permit();
    }
    void hand_over() noexcept { pool_ = nullptr; }

private:
    Pool* pool_;
};

// What a caller holds once its turn came: a connection, a slot to open one,
// or the news that the pool closed. Whatever it holds goes back to the pool
// if dropped.
struct Pool::Claim {
    std::optional<PooledConn> conn;
    std::optional<Permit> permit;
    bool closed = false;
    bool empty() const noexcept { return !conn && !permit && !closed; }
};

// A place in the line of waiters. On every way out of the wait it leaves the
// line and takes whatever was granted meanwhile (take()), or gives that back
// (destruction without take(), as when the frame dies mid-wait).
class Pool::WaitTicket {
public:
    WaitTicket(std::shared_ptr<Pool> pool, std::shared_ptr<Waiter> waiter)
        : pool_(std::move(pool)), waiter_(std::move(waiter)) {}
    WaitTicket(const WaitTicket&) = delete;
    WaitTicket& operator=(const WaitTicket&) = delete;
    ~WaitTicket() {
        if (waiter_) (void)take();
    }
    Claim take() {
        Grant grant;
        {
            std::lock_guard lock(pool_->mutex_);
            grant = std::move(waiter_->grant);
            if (grant.kind == Grant::Kind::None) std::erase(pool_->waiters_, waiter_);
        }
        waiter_.reset();
        return pool_->claim(std::move(grant));
    }

private:
    std::shared_ptr<Pool> pool_;
    std::shared_ptr<Waiter> waiter_;
};

Pool::Claim Pool::claim(Grant grant) {
    Claim out;
    switch (grant.kind) {
        case Grant::Kind::Conn: out.conn.emplace(shared_from_this(), std::move(grant.conn)); break;
        case Grant::Kind::Permit: out.permit.emplace(this); break;
        case Grant::Kind::Closed: out.closed = true; break;
        case Grant::Kind::None: break;
    }
    return out;
}

// ---- PooledConn ----

PooledConn::PooledConn(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> conn) noexcept
    : pool_(std::move(pool)), conn_(std::move(conn)) {}

PooledConn& PooledConn::operator=(PooledConn&& other) noexcept {
    if (this != &other) {
        release();
        pool_ = std::move(other.pool_);
        conn_ = std::move(other.conn_);
    }
    return *this;
}

PooledConn::~PooledConn() { release(); }

void PooledConn::release() noexcept {
    if (conn_ && pool_) pool_->give_back(std::move(conn_), false);
    conn_.reset();
}

void PooledConn::discard() noexcept {
    if (conn_ && pool_) pool_->give_back(std::move(conn_), true);
    conn_.reset();
}

// ---- Pool ----

Pool::Pool(ConnectSettings settings, PoolLimits limits)
    : settings_(std::move(settings)),
      limits_(limits),
      fork_generation_(kelto::fork_generation()),
      ceiling_(limits.max_connections) {}

std::shared_ptr<Pool> Pool::create(ConnectSettings settings, PoolLimits limits) {
    return std::shared_ptr<Pool>(new Pool(std::move(settings), limits));
}

Pool::~Pool() {
    // In a child of fork() the reaper's timer belongs to the parent's runtime.
    if (fork_generation_ != kelto::fork_generation()) (void)reaper_.release();
}

PoolStatus Pool::status() const {
    std::lock_guard lock(mutex_);
    return PoolStatus{open_, static_cast<std::uint32_t>(idle_.size()), static_cast<std::uint32_t>(waiters_.size()),
                      closed_};
}

bool Pool::expired(const Connection& c, Clock::time_point now) const noexcept {
    return older_than(c.created_at(), limits_.max_lifetime, now);
}

void Pool::reap_locked(Clock::time_point now, std::vector<std::unique_ptr<Connection>>& out) {
    auto stale = [&](const std::unique_ptr<Connection>& c) {
        return expired(*c, now) || older_than(c->idle_since(), limits_.idle_timeout, now);
    };
    for (auto& c : idle_) {
        if (stale(c)) {
            out.push_back(std::move(c));
            --open_;
        }
    }
    std::erase_if(idle_, [](const std::unique_ptr<Connection>& c) { return !c; });
}

// How many connections may be open now: max_connections, or after a
// refusal the ceiling, plus one to try once the back-off has passed.
std::uint32_t Pool::open_limit_locked(Clock::time_point now) const noexcept {
    if (ceiling_ >= limits_.max_connections) return limits_.max_connections;
    return older_than(refused_at_, limits_.refused_backoff, now) ? ceiling_ + 1 : ceiling_;
}

// The server refused a new connection, whose slot is still counted. With
// others open it has no room for more: keep to those. False when the pool
// holds none, so waiting could only end in the time-out.
bool Pool::note_refusal() noexcept {
    std::lock_guard lock(mutex_);
    const std::uint32_t others = open_ - 1;
    if (others == 0) return false;
    ceiling_ = std::min(ceiling_, others);
    refused_at_ = Clock::now();
    return true;
}

void Pool::note_connected() noexcept {
    std::lock_guard lock(mutex_);
    ceiling_ = std::max(ceiling_, std::min(open_, limits_.max_connections));
}

// A connection slot became free: the first waiter may open a new connection.
void Pool::slot_freed_locked(std::vector<std::shared_ptr<Waiter>>& wake) {
    if (closed_ || waiters_.empty() || open_ >= open_limit_locked(Clock::now())) return;
    auto w = std::move(waiters_.front());
    waiters_.pop_front();
    ++open_;
    w->grant.kind = Grant::Kind::Permit;
    wake.push_back(std::move(w));
}

void Pool::arm_reaper_locked() {
    if (reaper_armed_ || closed_ || idle_.empty()) return;
    auto due = Clock::time_point::max();
    for (const auto& c : idle_) {
        due = std::min(due, saturating_add(c->idle_since(), limits_.idle_timeout));
        due = std::min(due, saturating_add(c->created_at(), limits_.max_lifetime));
    }
    if (!reaper_) reaper_ = std::make_unique<asio::steady_timer>(Runtime::shared().executor());
    reaper_->expires_at(due);
    reaper_armed_ = true;
    std::weak_ptr<Pool> weak = weak_from_this();
    reaper_->async_wait([weak](const asio::error_code& ec) {
        if (ec) return;
        if (auto pool = weak.lock()) pool->reap_now();
    });
}

void Pool::reap_now() noexcept {
    std::vector<std::unique_ptr<Connection>> doomed;
    {
        std::lock_guard lock(mutex_);
        reaper_armed_ = false;
        reap_locked(Clock::now(), doomed);
        arm_reaper_locked();
    }
}

void Pool::give_back(std::unique_ptr<Connection> conn, bool discard) noexcept {
    std::vector<std::unique_ptr<Connection>> doomed;
    std::vector<std::shared_ptr<Waiter>> wake;
    {
        std::lock_guard lock(mutex_);
        auto now = Clock::now();
        if (!closed_ && !discard && conn->is_idle() && !expired(*conn, now)) {
            conn->set_idle_since(now);
            if (!waiters_.empty()) {
                auto w = std::move(waiters_.front());
                waiters_.pop_front();
                w->grant.kind = Grant::Kind::Conn;
                w->grant.conn = std::move(conn);
                wake.push_back(std::move(w));
                // A line that formed after a refusal: one more may be tried now.
                slot_freed_locked(wake);
            } else {
                idle_.push_back(std::move(conn));
                arm_reaper_locked();
            }
        } else {
            doomed.push_back(std::move(conn));
            --open_;
            slot_freed_locked(wake);
        }
        reap_locked(now, doomed);
    }
    doomed.clear();  // PQfinish outside the lock
    for (auto& w : wake) w->wakeup.try_send(asio::error_code{}, 0);
}

void Pool::close() noexcept {
    std::vector<std::unique_ptr<Connection>> doomed;
    std::deque<std::shared_ptr<Waiter>> waiters;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        closed_ = true;
        doomed = std::move(idle_);
        idle_.clear();
        open_ -= static_cast<std::uint32_t>(doomed.size());
        waiters.swap(waiters_);
        for (auto& w : waiters) w->grant.kind = Grant::Kind::Closed;
    }
    doomed.clear();
    for (auto& w : waiters) w->wakeup.try_send(asio::error_code{}, 0);
}

asio::awaitable<DbResult<PooledConn>> Pool::acquire() {
    // Waiting in line is bounded by the acquire timeout: a timer posts
    // "timed out" into the waiter's channel, whichever comes first wins. No
    // parallel group or strand: an acquire with a free connection at hand
    // costs one lock and no allocation beyond this frame.
    //
    // Every slot taken here is held by an object that gives it back on any
    // way out, so an abandoned call (cancelled while waiting, connecting or
    // pinging; an exception; a frame destroyed mid-wait) never loses one.
    auto self = shared_from_this();
    if (fork_generation_ != kelto::fork_generation()) co_return used_after_fork();
    const auto deadline = saturating_add(Clock::now(), limits_.acquire_timeout);
    auto ex = co_await asio::this_coro::executor;

    for (;;) {
        if (auto cs = co_await asio::this_coro::cancellation_state; cancel_requested(cs)) co_return cancelled();
        Claim claimed;
        std::shared_ptr<Waiter> waiter;
        {
            Grant grant;
            std::vector<std::unique_ptr<Connection>> stale;
            {
                std::lock_guard lock(mutex_);
                if (closed_) {
                    grant.kind = Grant::Kind::Closed;
                } else {
                    reap_locked(Clock::now(), stale);
                    if (waiters_.empty() && !idle_.empty()) {
                        grant.kind = Grant::Kind::Conn;
                        grant.conn = std::move(idle_.back());
                        idle_.pop_back();
                    } else if (waiters_.empty() && open_ < open_limit_locked(Clock::now())) {
                        grant.kind = Grant::Kind::Permit;
                        ++open_;
                    } else {
                        waiter = std::make_shared<Waiter>(ex);
                        waiters_.push_back(waiter);
                    }
                }
            }
            claimed = claim(std::move(grant));
        }

        if (waiter) {
            WaitTicket ticket(self, waiter);
            asio::steady_timer timer(ex, deadline);
            timer.async_wait([weak = std::weak_ptr<Waiter>(waiter)](const asio::error_code& ec) {
                if (ec) return;
                if (auto w = weak.lock()) w->wakeup.try_send(asio::error::timed_out, 0);
            });
            auto [ec, unused] = co_await waiter->wakeup.async_receive(as_tuple(asio::use_awaitable));
            (void)unused;
            claimed = ticket.take();
            // Cancelled: whatever was handed over meanwhile goes back with `claimed`.
            if (ec && ec != asio::error::timed_out) co_return cancelled();
            // A grant that arrived with the time-out still counts.
            if (claimed.empty()) co_return pool_timed_out();
        }

        if (claimed.closed) co_return pool_closed();
        if (claimed.conn) {
            PooledConn& held = *claimed.conn;
            const auto now = Clock::now();
            if (older_than(held->idle_since(), limits_.test_after_idle, now)) {
                auto pong = co_await held.connection().ping();
                if (!pong) {
                    held.discard();
                    if (auto cs = co_await asio::this_coro::cancellation_state; cancel_requested(cs)) co_return cancelled();
                    continue;  // a dead idle connection: try the next one, or open one
                }
            } else if (older_than(held->idle_since(), limits_.probe_after_idle, now) &&
                       held.connection().peer_closed()) {
                held.discard();
                continue;
            }
            co_return std::move(*claimed.conn);
        }
        if (claimed.permit) {
            auto connect_by = std::min(deadline, saturating_add(Clock::now(), settings_.connect_timeout));
            auto conn = co_await Connection::connect(settings_, connect_by);
            if (!conn) {
                // Refused by a server that holds this pool's other
                // connections: wait for one of those instead.
                if (conn.error().kind == DbFailure::Kind::Server && note_refusal()) {
                    claimed.permit.reset();
                    continue;
                }
                co_return std::move(conn).error();  // the permit goes back with `claimed`
            }
            note_connected();
            claimed.permit->hand_over();
            co_return PooledConn(self, std::move(*conn));
        }
        co_return cancelled();
    }
}

void Pool::release_permit() noexcept {
    std::vector<std::shared_ptr<Waiter>> wake;
    {
        std::lock_guard lock(mutex_);
        --open_;
        slot_freed_locked(wake);
    }
    for (auto& w : wake) w->wakeup.try_send(asio::error_code{}, 0);
}

asio::awaitable<DbResult<Rows>> Pool::query(std::string sql, Params params) {
    auto conn = co_await acquire();
    if (!conn) co_return std::move(conn).error();
    co_return co_await conn->query(std::move(sql), std::move(params));
}

asio::awaitable<DbStatus> Pool::execute(std::string sql) {
    auto conn = co_await acquire();
    if (!conn) co_return std::move(conn).error();
    co_return co_await conn->execute(std::move(sql));
}

// ---- connect_pool and its helpers ----

std::string session_options(const DatabaseConfig& cfg) {
    std::string out;
    auto add = [&out](const char* name, Duration d) {
        if (d.is_zero()) return;
        // The server takes whole milliseconds up to INT_MAX. A non-zero value
        // below 1 ms must not turn into 0, which would switch the limit off,
        // and a value beyond the server's range would refuse every connection.
        std::uint64_t ms = std::clamp<std::uint64_t>(d.as_millis_saturating(), 1, INT_MAX);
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

std::string describe_connect_error(const DbFailure& failure) {
    switch (failure.kind) {
        case DbFailure::Kind::Io: return "io error: " + failure.message;
        case DbFailure::Kind::PoolTimeout: return "connection pool timed out";
        case DbFailure::Kind::PoolClosed: return "connection pool closed";
        default: return failure.message;
    }
}

namespace {

// Runs `sql` on the pool and reads the 32-bit integer column `column` of its one row.
asio::awaitable<DbResult<std::int32_t>> read_one_int(std::shared_ptr<Pool> pool, std::string sql, std::string column) {
    auto rows = co_await pool->query(std::move(sql));
    if (!rows) co_return std::move(rows).error();
    auto row = single_row(*rows);
    if (!row) co_return std::move(row).error();
    co_return row_get_int32(*row, column);
}

}  // namespace

namespace {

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
        auto first = co_await pool->acquire();
        if (!first) {
            pool->close();
            co_return Error::config("could not connect to postgres (check host/credentials in KELTO_POSTGRES_URL): " +
                                    describe_connect_error(first.error()));
        }
    }
    auto one = co_await read_one_int(pool, "SELECT 1 AS \"one!\"", "one!");
    if (!one) {
        pool->close();
        co_return Error::config("postgres ping failed: " + describe_connect_error(one.error()));
    }
    auto version = co_await read_one_int(pool, "SELECT current_setting('server_version_num')::int AS \"v!\"", "v!");
    if (!version) {
        pool->close();
        co_return Error::config("could not read postgres version: " + describe_connect_error(version.error()));
    }
    if (auto too_old = check_server_version(*version); !too_old) {
        pool->close();
        co_return std::move(too_old).error();
    }
    co_return pool;
}

}  // namespace kelto::pg
