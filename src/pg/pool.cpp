#include "pg/pool.hpp"

#include <asio.hpp>

#include <algorithm>
#include <optional>
#include <utility>

#include "common/random.hpp"
#include "runtime/runtime.hpp"

namespace kelto::pg {
namespace {

using Clock = std::chrono::steady_clock;

DbFailure pool_failure(DbFailure::Kind kind, std::string message) { return {kind, std::nullopt, std::move(message)}; }
DbFailure pool_timed_out() { return pool_failure(DbFailure::Kind::PoolTimeout, "connection pool timed out"); }
DbFailure pool_closed() { return pool_failure(DbFailure::Kind::PoolClosed, "connection pool closed"); }
DbFailure pool_cancelled() { return DbFailure::cancelled(); }
DbFailure used_after_fork() {
    return pool_failure(DbFailure::Kind::Forked,
                        "this client was created before the process forked and cannot be used in the child; "
                        "create a new client after the fork");
}

bool pool_cancel_requested(const asio::cancellation_state& state) {
    return state.cancelled() != asio::cancellation_type::none;
}

bool older_than(Clock::time_point since, Duration limit, Clock::time_point now) {
    return now - since >= std::chrono::duration_cast<Clock::duration>(limit.to_chrono());
}

// How many connects may be out at once while backing off: a few, and never
// every connection a pool may hold (but the one of a pool of one). Each holds
// a caller's turn while it hangs; another call still gets a turn, to fail at
// once or take a connection given back, rather than wait in line behind them.
// (ConnectBackoff keeps it to its own few.)
std::uint32_t connects_out_at_most(std::uint32_t max_connections) {
    return max_connections > 1 ? max_connections - 1 : 1;
}

}  // namespace

// A slot counted in open_ for a connection being opened, and the attempt the
// back-off let out for it: given back on every way out (failure,
// cancellation, an exception, a destroyed frame) unless a connection took it
// over; an attempt that ended without a verdict lets another go.
class Pool::OpenSlot {
public:
    OpenSlot(Pool* pool, ConnectBackoff::Attempt attempt) noexcept : pool_(pool), attempt_(attempt) {}
    OpenSlot(const OpenSlot&) = delete;
    OpenSlot& operator=(const OpenSlot&) = delete;
    ~OpenSlot() {
        if (pool_) pool_->release_open_slot(attempt_, unsettled_);
    }
    const ConnectBackoff::Attempt& attempt() const noexcept { return attempt_; }
    // The back-off has the attempt's verdict.
    void settled() noexcept { unsettled_ = false; }
    void hand_over() noexcept { pool_ = nullptr; }

private:
    Pool* pool_;
    ConnectBackoff::Attempt attempt_;
    bool unsettled_ = true;
};

// ---- PooledConn ----

PooledConn::PooledConn(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> conn,
                       AsyncSemaphore::Permit turn) noexcept
    : pool_(std::move(pool)), conn_(std::move(conn)), turn_(std::move(turn)) {
    if (pool_ && conn_) conn_->require_plan_generation(pool_->plan_generation_.load(std::memory_order_relaxed));
}

PooledConn& PooledConn::operator=(PooledConn&& other) noexcept {
    if (this != &other) {
        release();
        pool_ = std::move(other.pool_);
        conn_ = std::move(other.conn_);
        turn_ = std::move(other.turn_);
        close_on_release_ = std::exchange(other.close_on_release_, false);
    }
    return *this;
}

PooledConn::~PooledConn() { release(); }

void PooledConn::give_back(bool discard) noexcept {
    if (conn_ && pool_) pool_->give_back(std::move(conn_), discard);
    conn_.reset();
    // After the connection is idle in the pool (or closed), so the next in
    // line finds it (or room for a new one).
    turn_.release();
}

void PooledConn::release() noexcept { give_back(close_on_release_); }

void PooledConn::discard() noexcept { give_back(true); }

// ---- Pool ----

Pool::Pool(ConnectSettings settings, PoolLimits limits)
    : settings_(std::move(settings)),
      limits_(limits),
      fork_generation_(kelto::fork_generation()),
      turns_(limits.max_connections),
      ceiling_(limits.max_connections),
      turns_limit_(limits.max_connections),
      backoff_(random_seed(), connects_out_at_most(limits.max_connections)) {}

std::shared_ptr<Pool> Pool::create(ConnectSettings settings, PoolLimits limits) {
    return std::shared_ptr<Pool>(new Pool(std::move(settings), limits));
}

Pool::~Pool() {
    // In a child of fork() the timers belong to the parent's runtime.
    if (fork_generation_ != kelto::fork_generation()) {
        (void)reaper_.release();
        (void)backoff_timer_.release();
    }
}

PoolStatus Pool::status() const {
    std::lock_guard lock(mutex_);
    PoolStatus s{open_, static_cast<std::uint32_t>(idle_.size()), static_cast<std::uint32_t>(turns_.waiting()),
                 closed_};
    s.connect_failures = backoff_.failures();
    if (s.connect_failures != 0) s.connect_retry_at = backoff_.retry_at();
    return s;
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

// As many turns as connections may be open now. Under the pool's lock, so
// limits set one after the other reach turns_ in that order; the waiters a
// new turn goes to are woken once the caller has let go of the lock.
void Pool::sync_turns_locked(Clock::time_point now, AsyncSemaphore::Wakeups& wakeups) noexcept {
    const std::uint32_t limit = open_limit_locked(now);
    if (limit == turns_limit_) return;  // the common case: nothing refused lately
    turns_limit_ = limit;
    turns_.resize(limit, wakeups);
}

void Pool::sync_turns() noexcept {
    AsyncSemaphore::Wakeups wakeups;
    std::lock_guard lock(mutex_);
    sync_turns_locked(Clock::now(), wakeups);
}

// The server refused a new connection, whose slot is still counted. With
// others open it has no room for more: keep to those. False when the pool
// holds none, so waiting could only end in the time-out.
bool Pool::note_refusal() noexcept {
    AsyncSemaphore::Wakeups wakeups;
    std::lock_guard lock(mutex_);
    const std::uint32_t others = open_ - 1;
    if (others == 0) return false;
    ceiling_ = std::min(ceiling_, others);
    refused_at_ = Clock::now();
    sync_turns_locked(refused_at_, wakeups);
    arm_backoff_locked();
    return true;
}

// Callers in line when the back-off ends may try one more connection then,
// without waiting for a newcomer or a connection given back to move the line.
void Pool::arm_backoff_locked() {
    if (backoff_armed_ || closed_) return;
    if (!backoff_timer_) backoff_timer_ = std::make_unique<asio::steady_timer>(Runtime::shared().executor());
    backoff_timer_->expires_at(saturating_add(refused_at_, limits_.refused_backoff));
    backoff_armed_ = true;
    std::weak_ptr<Pool> weak = weak_from_this();
    backoff_timer_->async_wait([weak](const asio::error_code& ec) {
        if (ec) return;
        if (auto pool = weak.lock()) pool->end_backoff();
    });
}

void Pool::end_backoff() noexcept {
    AsyncSemaphore::Wakeups wakeups;
    std::lock_guard lock(mutex_);
    backoff_armed_ = false;
    if (closed_) return;
    const auto now = Clock::now();
    sync_turns_locked(now, wakeups);
    // A refusal while the timer ran started a back-off of its own.
    if (ceiling_ < limits_.max_connections && !older_than(refused_at_, limits_.refused_backoff, now))
        arm_backoff_locked();
}

// A ping found an idle connection dead or silent. Those left idle as long or
// longer went through the same spell (a restarted server, a host gone
// silent): close them without a round trip each, so one acquire never waits
// out the ping of every one in turn.
void Pool::discard_idle_since(Clock::time_point since) noexcept {
    std::vector<std::unique_ptr<Connection>> doomed;
    {
        std::lock_guard lock(mutex_);
        for (auto& c : idle_) {
            if (c->idle_since() <= since) {
                doomed.push_back(std::move(c));
                --open_;
            }
        }
        std::erase_if(idle_, [](const std::unique_ptr<Connection>& c) { return !c; });
    }
    doomed.clear();  // PQfinish outside the lock
}

// An idle connection that was due for a ping the acquire had no time left
// for: back among the idle ones as it was, so the next caller checks it.
void Pool::keep_unchecked(std::unique_ptr<Connection> conn) noexcept {
    std::vector<std::unique_ptr<Connection>> doomed;
    {
        std::lock_guard lock(mutex_);
        if (closed_) {
            doomed.push_back(std::move(conn));
            --open_;
        } else {
            idle_.push_back(std::move(conn));
            arm_reaper_locked();
        }
    }
    doomed.clear();
}

void Pool::note_connected(OpenSlot& slot) noexcept {
    AsyncSemaphore::Wakeups wakeups;
    std::lock_guard lock(mutex_);
    backoff_.succeeded(slot.attempt());
    slot.settled();
    ceiling_ = std::max(ceiling_, std::min(open_, limits_.max_connections));
    sync_turns_locked(Clock::now(), wakeups);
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

// The caller's turn goes back after this (PooledConn::give_back), so the
// connection kept here is what the next in line takes.
void Pool::give_back(std::unique_ptr<Connection> conn, bool discard) noexcept {
    std::vector<std::unique_ptr<Connection>> doomed;
    AsyncSemaphore::Wakeups wakeups;
    {
        std::lock_guard lock(mutex_);
        auto now = Clock::now();
        if (!closed_ && !discard && conn->is_idle() && !expired(*conn, now)) {
            conn->set_idle_since(now);
            idle_.push_back(std::move(conn));
            arm_reaper_locked();
        } else {
            doomed.push_back(std::move(conn));
            --open_;
        }
        reap_locked(now, doomed);
        // A line that formed after a refusal: one more may be tried now.
        sync_turns_locked(now, wakeups);
    }
    doomed.clear();  // PQfinish outside the lock
}

void Pool::note_connect_failed(OpenSlot& slot, const DbFailure& failure) {
    std::lock_guard lock(mutex_);
    backoff_.failed(slot.attempt(), Clock::now(), failure);
    slot.settled();
}

void Pool::release_open_slot(const ConnectBackoff::Attempt& attempt, bool unsettled) noexcept {
    AsyncSemaphore::Wakeups wakeups;
    std::lock_guard lock(mutex_);
    if (unsettled) backoff_.abandoned(attempt);
    --open_;
    sync_turns_locked(Clock::now(), wakeups);
}

void Pool::close() noexcept {
    std::vector<std::unique_ptr<Connection>> doomed;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        closed_ = true;
        doomed = std::move(idle_);
        idle_.clear();
        open_ -= static_cast<std::uint32_t>(doomed.size());
    }
    doomed.clear();
    turns_.close();  // every waiter, now and later, finds the pool closed
}

asio::awaitable<DbResult<PooledConn>> Pool::acquire() {
    // A caller first takes a turn (turns_), in the order callers asked,
    // waiting for one at most until the acquire timeout; with it, an idle
    // connection or room to open one. An acquire with a turn and a
    // connection at hand costs two locks and no allocation beyond this frame.
    //
    // Every turn and slot taken here is held by an object that gives it back
    // on any way out, so an abandoned call (cancelled while waiting,
    // connecting or pinging; an exception; a frame destroyed mid-wait) never
    // loses one.
    auto self = shared_from_this();
    if (fork_generation_ != kelto::fork_generation()) co_return used_after_fork();
    const auto deadline = saturating_add(Clock::now(), limits_.acquire_timeout);

    for (;;) {
        if (auto cs = co_await asio::this_coro::cancellation_state; pool_cancel_requested(cs)) co_return pool_cancelled();
        auto turn = turns_.try_acquire();
        if (!turn) {
            sync_turns();  // a back-off that has passed lets one more be tried
            auto waited = co_await turns_.acquire(deadline);
            if (!waited) {
                switch (waited.error()) {
                    case AcquireFailure::Closed: co_return pool_closed();
                    case AcquireFailure::TimedOut: co_return pool_timed_out();
                    case AcquireFailure::Cancelled: co_return pool_cancelled();
                }
            }
            turn = std::move(*waited);
        }

        std::unique_ptr<Connection> idle;
        std::optional<OpenSlot> open;
        std::optional<DbFailure> held_off;  // no connect now: the back-off's last failure
        bool closed = false;
        {
            std::vector<std::unique_ptr<Connection>> stale;  // closed after the lock
            std::lock_guard lock(mutex_);
            const auto now = Clock::now();
            if (closed_) {
                closed = true;
            } else {
                reap_locked(now, stale);
                if (!idle_.empty()) {
                    idle = std::move(idle_.back());
                    idle_.pop_back();
                } else if (open_ < open_limit_locked(now)) {
                    if (auto attempt = backoff_.may_try(now)) {
                        ++open_;
                        open.emplace(this, *attempt);
                    } else {
                        held_off = backoff_.last_failure().value_or(DbFailure::io("connection refused"));
                    }
                }
            }
        }

        if (closed) co_return pool_closed();
        // Connects failed lately and the next may not go yet (or one is out):
        // fail now, as that attempt did, rather than try again or wait.
        if (held_off) co_return std::move(*held_off);
        if (idle) {
            const auto now = Clock::now();
            const auto idle_since = idle->idle_since();
            const bool due_for_ping = older_than(idle_since, limits_.test_after_idle, now);
            if (due_for_ping && now >= deadline) {
                keep_unchecked(std::move(idle));
                co_return pool_timed_out();  // the turn goes back after the connection
            }
            PooledConn held(self, std::move(idle), std::move(turn));
            if (due_for_ping) {
                // Bounded by the caller's deadline, not only by the statement
                // wait limit: a silent server must not hold the call past it.
                auto pong = co_await held.connection().ping(deadline);
                if (!pong) {
                    held.discard();
                    if (auto cs = co_await asio::this_coro::cancellation_state; pool_cancel_requested(cs)) co_return pool_cancelled();
                    discard_idle_since(idle_since);
                    if (Clock::now() >= deadline) co_return pool_timed_out();
                    continue;  // a dead idle connection: try a younger one, or open one
                }
            } else if (older_than(held->idle_since(), limits_.probe_after_idle, now) &&
                       held.connection().peer_closed()) {
                held.discard();
                continue;
            }
            co_return std::move(held);
        }
        if (open) {
            const auto timeout_at = saturating_add(Clock::now(), settings_.connect_timeout);
            auto conn = co_await Connection::connect(settings_, std::min(deadline, timeout_at));
            if (!conn) {
                // Refused by a server that holds this pool's other
                // connections: wait for one of those instead.
                if (conn.error().kind == DbFailure::Kind::Server && note_refusal()) {
                    open.reset();
                    continue;  // the turn goes back with `turn`; back in line
                }
                // Cut short by this call's own time, which waiting in line
                // may have left short of what the server needs: the next
                // caller, with the whole of its time, may connect. Like a
                // cancelled attempt, it says nothing of the server.
                if (deadline < timeout_at && Clock::now() >= deadline) co_return pool_timed_out();
                if (conn.error().kind != DbFailure::Kind::Cancelled) note_connect_failed(*open, conn.error());
                co_return std::move(conn).error();  // slot and turn go back
            }
            note_connected(*open);
            open->hand_over();
            co_return PooledConn(self, std::move(*conn), std::move(turn));
        }
        // Neither: the limit was lowered after a refusal while this turn was
        // on its way. Back in line.
    }
}

void Pool::note_rows_added(std::uint64_t rows) noexcept {
    if (growth_.add(rows)) plan_generation_.fetch_add(1, std::memory_order_relaxed);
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

}  // namespace kelto::pg
