// The pool against a real server: limits, FIFO waiting, time-outs, the
// idle-only return rule, cancellation, closing, and connect_pool's checks.
#include <gtest/gtest.h>

#include <array>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "common/db_error.hpp"
#include "pg/row_reader.hpp"
#include "runtime/runtime.hpp"
#include "support/pg_support.hpp"
#include "support/tcp_proxy.hpp"
#include "support/wait_until.hpp"

#include <libpq-fe.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <tuple>

namespace kelto::pg {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using kelto::test::block_on;
using test::sleep_for;

PoolLimits limits(std::uint32_t max, Duration acquire_timeout = Duration::seconds(10)) {
    PoolLimits l;
    l.max_connections = max;
    l.acquire_timeout = acquire_timeout;
    return l;
}

asio::awaitable<DbResult<std::int32_t>> backend_pid(PooledConn& conn) {
    auto rows = co_await conn.query("SELECT pg_backend_pid() AS pid");
    if (!rows) co_return std::move(rows).error();
    co_return read_row<std::int32_t>((*rows)[0]);
}

// ---- session settings and the version rule ----

TEST(PgPoolTest, SessionOptionsListOnlyNonZeroTimeoutsInMilliseconds) {
    struct Case {
        Duration statement, lock, idle;
        std::string expected;
    } cases[] = {
        {Duration::seconds(15), Duration::seconds(5), Duration::seconds(15),
         "-c statement_timeout=15000 -c lock_timeout=5000 -c idle_in_transaction_session_timeout=15000"},
        {Duration::zero(), Duration::zero(), Duration::zero(), ""},
        {Duration::millis(1500), Duration::zero(), Duration::seconds(5),
         "-c statement_timeout=1500 -c idle_in_transaction_session_timeout=5000"},
        {Duration::from_parts(0, 2'999'999), Duration::zero(), Duration::zero(), "-c statement_timeout=2"},
        // Sub-millisecond must not become 0 (which would switch the limit off);
        // beyond the server's range it is clamped to the largest value it takes.
        {Duration::nanos(10), Duration::seconds(100'000'000), Duration::zero(),
         "-c statement_timeout=1 -c lock_timeout=2147483647"},
    };
    for (const auto& c : cases) {
        DatabaseConfig cfg;
        cfg.statement_timeout = c.statement;
        cfg.lock_timeout = c.lock;
        cfg.idle_in_transaction_timeout = c.idle;
        EXPECT_EQ(session_options(cfg), c.expected);
    }
}

TEST(PgPoolTest, VersionCheckRefusesOlderThan17) {
    EXPECT_TRUE(check_server_version(170000));
    EXPECT_TRUE(check_server_version(170012));
    for (std::int64_t v : {169999, 150018, 0}) {
        auto r = check_server_version(v);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), Error::Kind::Config);
        EXPECT_EQ(r.error().message(), "Postgres server_version_num=" + std::to_string(v) +
                                           " is too old; Kelto requires >= 170000 (PG 17)");
    }
}

TEST(PgPoolTest, DescribesConnectErrors) {
    EXPECT_EQ(describe_connect_error(DbFailure::io("connection refused")), "io error: connection refused");
    EXPECT_EQ(describe_connect_error({DbFailure::Kind::PoolTimeout, std::nullopt, "x"}), "connection pool timed out");
    EXPECT_EQ(describe_connect_error({DbFailure::Kind::PoolClosed, std::nullopt, "x"}), "connection pool closed");
    EXPECT_EQ(describe_connect_error(DbFailure::server("28P01", "password authentication failed for user \"u\"")),
              "password authentication failed for user \"u\"");
}

// ---- connect_pool ----

struct Settings {
    std::string statement, lock, idle, app;
};

asio::awaitable<Result<Settings>> connect_and_show(DatabaseConfig cfg) {
    auto pool = co_await connect_pool(cfg);
    if (!pool) co_return std::move(pool).error();
    auto shown = one<std::string, std::string, std::string, std::string>(co_await (*pool)->query(
        "SELECT current_setting('statement_timeout') AS s, current_setting('lock_timeout') AS l, "
        "current_setting('idle_in_transaction_session_timeout') AS i, current_setting('application_name') AS a"));
    if (!shown) co_return std::move(shown).error();
    auto [statement, lock, idle, app] = std::move(*shown);
    co_return Settings{statement, lock, idle, app};
}

TEST(PgPoolTest, ConnectPoolAppliesSessionSettings) {
    KELTO_PG_URL_OR_SKIP(url);
    auto cfg = test::test_config(url);
    cfg.statement_timeout = Duration::millis(1500);
    cfg.lock_timeout = Duration::zero();
    cfg.idle_in_transaction_timeout = Duration::seconds(7);
    auto s = test::run(connect_and_show(cfg));
    ASSERT_TRUE(s) << s.error().display();
    EXPECT_EQ(s->statement, "1500ms");
    EXPECT_EQ(s->lock, "0");  // the server's own default stays
    EXPECT_EQ(s->idle, "7s");
    EXPECT_EQ(s->app, "kelto");
}

asio::awaitable<DbResult<std::string>> dedicated_app_name(DatabaseConfig cfg) {
    auto conn = co_await connect_dedicated(cfg);
    if (!conn) co_return std::move(conn).error();
    auto rows = co_await (*conn)->query("SELECT current_setting('application_name') || ' ' || "
                                        "current_setting('lock_timeout') AS v");
    if (!rows) co_return std::move(rows).error();
    co_return read_row<std::string>((*rows)[0]);
}

TEST(PgPoolTest, DedicatedConnectionHasThePoolSettings) {
    KELTO_PG_URL_OR_SKIP(url);
    auto cfg = test::test_config(url);
    cfg.lock_timeout = Duration::seconds(3);
    auto v = block_on(dedicated_app_name(cfg));
    ASSERT_TRUE(v) << test::failure_text(v.error());
    EXPECT_EQ(*v, "kelto 3s");
}

TEST(PgPoolTest, ConnectPoolFailuresAreConfigErrorsWithTheirStep) {
    KELTO_PG_URL_OR_SKIP(url);
    std::string wrong_password = url;
    auto at = wrong_password.find('@');
    auto colon = wrong_password.rfind(':', at);
    wrong_password.replace(colon + 1, at - colon - 1, "wrong");
    struct Case {
        std::string url;
        std::string message;
    } cases[] = {
        {"postgresql://h/db?bogus=1", "invalid postgres connection string: invalid URI query parameter: \"bogus\""},
        {wrong_password,
         "could not connect to postgres (check host/credentials in KELTO_POSTGRES_URL): password authentication "
         "failed for user \"postgres\""},
        {"postgresql://postgres:x@127.0.0.1:1/postgres",
         "could not connect to postgres (check host/credentials in KELTO_POSTGRES_URL): io error: connection refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto pool = test::run(connect_pool(test::test_config(c.url)));
        ASSERT_FALSE(pool);
        EXPECT_EQ(pool.error().kind(), Error::Kind::Config);
        EXPECT_EQ(pool.error().message(), c.message);
    }
}

// ---- limits, fairness, time-out ----

struct FifoOutcome {
    std::vector<int> order;
    std::uint32_t max_open = 0;
};

asio::awaitable<void> take_in_turn(std::shared_ptr<Pool> pool, int id, std::vector<int>* order) {
    auto conn = co_await pool->acquire();
    if (!conn) {
        order->push_back(-id);
        co_return;
    }
    order->push_back(id);
    co_await sleep_for(5ms);
}

asio::awaitable<FifoOutcome> fifo(std::string url) {
    auto pool = test::make_pool(url, limits(2));
    FifoOutcome out;
    auto a = co_await pool->acquire();
    auto b = co_await pool->acquire();
    if (!a || !b) co_return out;
    auto ex = co_await asio::this_coro::executor;
    for (int id = 1; id <= 5; ++id) {
        asio::co_spawn(ex, take_in_turn(pool, id, &out.order), asio::detached);
        // Each waiter is queued before the next one asks.
        while (pool->status().waiting < static_cast<std::uint32_t>(id)) co_await sleep_for(1ms);
    }
    out.max_open = pool->status().open;
    a->release();
    while (out.order.size() < 5) co_await sleep_for(2ms);
    out.max_open = std::max(out.max_open, pool->status().open);
    co_return out;
}

TEST(PgPoolTest, WaitersAreServedInArrivalOrderWithinTheLimit) {
    KELTO_PG_URL_OR_SKIP(url);
    auto out = block_on(fifo(url));
    EXPECT_EQ(out.order, (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(out.max_open, 2u);
}

asio::awaitable<DbFailure> time_out(std::string url) {
    auto pool = test::make_pool(url, limits(1, Duration::millis(200)));
    auto held = co_await pool->acquire();
    if (!held) co_return held.error();
    auto second = co_await pool->acquire();
    if (second) co_return DbFailure::other("got a second connection");
    if (pool->status().waiting != 0) co_return DbFailure::other("waiter left behind");
    co_return second.error();
}

TEST(PgPoolTest, AcquireTimesOutWhenAllConnectionsAreHeld) {
    KELTO_PG_URL_OR_SKIP(url);
    auto f = block_on(time_out(url));
    EXPECT_EQ(f.kind, DbFailure::Kind::PoolTimeout) << test::failure_text(f);
    Error e = map_db_error(f);
    EXPECT_EQ(e.kind(), Error::Kind::Unavailable);
    EXPECT_TRUE(e.retryable());
}

// ---- return only when idle ----

struct ReturnOutcome {
    std::int32_t first_pid = 0, reused_pid = 0, after_tx_pid = 0, after_discard_pid = 0;
    PoolStatus after_idle, after_tx, after_discard;
};

asio::awaitable<ReturnOutcome> returns(std::string url) {
    auto pool = test::make_pool(url, limits(2));
    ReturnOutcome out;
    {
        auto c = co_await pool->acquire();
        out.first_pid = *co_await backend_pid(*c);
    }
    out.after_idle = pool->status();
    {
        auto c = co_await pool->acquire();
        out.reused_pid = *co_await backend_pid(*c);
        (void)co_await c->execute("BEGIN");  // left open: the connection must not go back
    }
    out.after_tx = pool->status();
    {
        auto c = co_await pool->acquire();
        out.after_tx_pid = *co_await backend_pid(*c);
        c->discard();
    }
    out.after_discard = pool->status();
    {
        auto c = co_await pool->acquire();
        out.after_discard_pid = *co_await backend_pid(*c);
    }
    co_return out;
}

TEST(PgPoolTest, ConnectionGoesBackOnlyWhenIdle) {
    KELTO_PG_URL_OR_SKIP(url);
    auto out = block_on(returns(url));
    EXPECT_EQ(out.reused_pid, out.first_pid);
    EXPECT_EQ(out.after_idle.open, 1u);
    EXPECT_EQ(out.after_idle.idle, 1u);
    EXPECT_EQ(out.after_tx.open, 0u);  // closed, so the server rolls the transaction back
    EXPECT_NE(out.after_tx_pid, out.first_pid);
    EXPECT_EQ(out.after_discard.open, 0u);
    EXPECT_NE(out.after_discard_pid, out.after_tx_pid);
}

struct ExpiryOutcome {
    std::int32_t first = 0, second = 0;
    PoolStatus untouched;
};

asio::awaitable<ExpiryOutcome> idle_expiry(std::string url) {
    auto l = limits(2);
    l.idle_timeout = Duration::millis(50);
    auto pool = test::make_pool(url, l);
    ExpiryOutcome out;
    {
        auto c = co_await pool->acquire();
        out.first = *co_await backend_pid(*c);
    }
    // Nobody touches the pool meanwhile: the idle connection is closed anyway.
    for (int i = 0; i < 200 && pool->status().open != 0; ++i) co_await sleep_for(10ms);
    out.untouched = pool->status();
    {
        auto c = co_await pool->acquire();
        out.second = *co_await backend_pid(*c);
    }
    co_return out;
}

TEST(PgPoolTest, IdleConnectionsExpire) {
    KELTO_PG_URL_OR_SKIP(url);
    auto out = block_on(idle_expiry(url));
    EXPECT_EQ(out.untouched.open, 0u);
    EXPECT_EQ(out.untouched.idle, 0u);
    EXPECT_NE(out.first, out.second);
}

asio::awaitable<std::pair<std::int32_t, std::int32_t>> lifetime_expiry(std::string url) {
    auto l = limits(2);
    l.max_lifetime = Duration::millis(50);
    auto pool = test::make_pool(url, l);
    std::int32_t first = 0, second = 0;
    {
        auto c = co_await pool->acquire();
        first = *co_await backend_pid(*c);
        co_await sleep_for(80ms);  // returned after its lifetime: closed, not kept
    }
    {
        auto c = co_await pool->acquire();
        second = *co_await backend_pid(*c);
    }
    co_return std::make_pair(first, second);
}

TEST(PgPoolTest, ConnectionsPastTheirLifetimeAreNotReused) {
    KELTO_PG_URL_OR_SKIP(url);
    auto [first, second] = block_on(lifetime_expiry(url));
    EXPECT_NE(first, second);
}

// ---- cancellation ----

asio::awaitable<DbResult<Rows>> long_query(std::shared_ptr<Pool> pool, bool partial) {
    if (partial) co_await asio::this_coro::reset_cancellation_state(asio::enable_partial_cancellation());
    co_return co_await pool->query("SELECT pg_sleep(30)");
}

struct CancelOutcome {
    bool finished = false;
    std::optional<DbFailure> failure;
    PoolStatus after;
    bool works_after = false;
};

asio::awaitable<CancelOutcome> cancel_mid_query(std::string url, asio::cancellation_type type) {
    auto pool = test::make_pool(url, limits(1));
    CancelOutcome out;
    asio::cancellation_signal signal;
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, long_query(pool, type == asio::cancellation_type::partial),
                   asio::bind_cancellation_slot(signal.slot(), [&out](std::exception_ptr e, DbResult<Rows> r) {
                       out.finished = true;
                       if (!e && !r) out.failure = r.error();
                   }));
    co_await sleep_for(300ms);  // well inside pg_sleep
    signal.emit(type);
    for (int i = 0; i < 6000 && !out.finished; ++i) co_await sleep_for(10ms);
    out.after = pool->status();
    auto again = co_await pool->query("SELECT $1::int4 AS v", 7);
    out.works_after = again && *read_row<std::int32_t>((*again)[0]) == 7;
    co_return out;
}

class PgPoolCancelTest : public ::testing::TestWithParam<asio::cancellation_type> {};

TEST_P(PgPoolCancelTest, CancelledQueryClosesItsConnectionAndThePoolGoesOn) {
    KELTO_PG_URL_OR_SKIP(url);
    auto out = block_on(cancel_mid_query(url, GetParam()));
    EXPECT_TRUE(out.finished);
    ASSERT_TRUE(out.failure.has_value());
    EXPECT_EQ(out.failure->message, "operation cancelled");
    EXPECT_EQ(out.after.open, 0u);  // closed, not returned
    EXPECT_TRUE(out.works_after);
}

INSTANTIATE_TEST_SUITE_P(Types, PgPoolCancelTest,
                         ::testing::Values(asio::cancellation_type::terminal, asio::cancellation_type::partial),
                         [](const ::testing::TestParamInfo<asio::cancellation_type>& info) {
                             return info.param == asio::cancellation_type::terminal ? "Terminal" : "Partial";
                         });

asio::awaitable<DbResult<PooledConn>> acquire_waiting(std::shared_ptr<Pool> pool) { co_return co_await pool->acquire(); }

asio::awaitable<std::pair<PoolStatus, std::optional<DbFailure>>> cancel_waiting(std::string url) {
    auto pool = test::make_pool(url, limits(1));
    auto held = co_await pool->acquire();
    asio::cancellation_signal signal;
    std::optional<DbFailure> failure;
    bool done = false;
    asio::co_spawn(co_await asio::this_coro::executor, acquire_waiting(pool),
                   asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr, DbResult<PooledConn> r) {
                       done = true;
                       if (!r) failure = r.error();
                   }));
    while (pool->status().waiting == 0) co_await sleep_for(1ms);
    signal.emit(asio::cancellation_type::terminal);
    while (!done) co_await sleep_for(1ms);
    auto status = pool->status();
    co_return std::make_pair(status, failure);
}

TEST(PgPoolTest, CancelledWaiterLeavesTheQueue) {
    KELTO_PG_URL_OR_SKIP(url);
    auto [status, failure] = block_on(cancel_waiting(url));
    EXPECT_EQ(status.waiting, 0u);
    EXPECT_EQ(status.open, 1u);  // the held connection only
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->message, "operation cancelled");
}

// ---- a storm of cancelled calls ----

// One call as the binding makes it: a connection, one statement (sometimes a
// slow one), the connection back. Half of them run with asio's default of
// throwing at a co_await after cancellation, half without, as the binding's.
asio::awaitable<void> storm_call(std::shared_ptr<Pool> pool, bool throwing, int sleep_ms) {
    if (!throwing) co_await asio::this_coro::throw_if_cancelled(false);
    auto conn = co_await pool->acquire();
    if (!conn) co_return;
    auto rows = co_await conn->query("SELECT pg_sleep($1::int4 / 1000.0) IS NULL AS v", sleep_ms);
    (void)rows;
}

asio::awaitable<DbResult<int>> take_every_slot(std::shared_ptr<Pool> pool, int n) {
    std::vector<PooledConn> held;
    for (int i = 0; i < n; ++i) {
        auto conn = co_await pool->acquire();
        if (!conn) co_return std::move(conn).error();
        auto rows = co_await conn->query("SELECT 1 AS v");
        if (!rows) co_return std::move(rows).error();
        held.push_back(std::move(*conn));
    }
    co_return static_cast<int>(held.size());
}

// A waiter is handed a connection (or a slot to open one) and cancelled
// before it resumes: what it was handed must come back, whether the
// cancellation surfaces as an exception at its next co_await or not.
struct HandOverCase {
    bool discard;   // the holder's connection is closed: the waiter gets a slot to open one
    bool throwing;  // asio's default: throw at a co_await after cancellation
};

asio::awaitable<std::pair<PoolStatus, DbResult<int>>> cancel_after_hand_over(std::string url, HandOverCase c) {
    auto l = limits(1, Duration::seconds(3));
    l.test_after_idle = Duration::zero();  // a handed-over connection is pinged first
    auto pool = test::make_pool(url, l);
    auto held = co_await pool->acquire();
    asio::cancellation_signal signal;
    bool done = false;
    asio::co_spawn(co_await asio::this_coro::executor, storm_call(pool, c.throwing, 0),
                   asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr) { done = true; }));
    while (pool->status().waiting == 0) co_await sleep_for(1ms);
    // Hand over and cancel in one step: the waiter resumes cancelled, holding the grant.
    if (c.discard) held->discard();
    else held->release();
    signal.emit(asio::cancellation_type::terminal);
    while (!done) co_await sleep_for(1ms);
    auto status = pool->status();
    auto again = co_await take_every_slot(pool, 1);
    co_return std::make_pair(status, std::move(again));
}

TEST(PgPoolTest, AWaiterCancelledAsItIsServedGivesBackWhatItGot) {
    KELTO_PG_URL_OR_SKIP(url);
    for (HandOverCase c : {HandOverCase{false, false}, HandOverCase{false, true}, HandOverCase{true, false},
                           HandOverCase{true, true}}) {
        SCOPED_TRACE(std::string(c.discard ? "slot" : "connection") + (c.throwing ? ", throwing" : ""));
        auto [status, again] = block_on(cancel_after_hand_over(url, c));
        EXPECT_EQ(status.waiting, 0u);
        EXPECT_EQ(status.open, status.idle);
        ASSERT_TRUE(again) << test::failure_text(again.error());
    }
}

TEST(PgPoolStressTest, EverySlotComesBackAfterAStormOfCancelledCalls) {
    KELTO_PG_URL_OR_SKIP(url);
    Runtime rt(4, 2);
    auto l = limits(3, Duration::seconds(5));
    l.test_after_idle = Duration::zero();  // a ping at every checkout: one more place to be abandoned
    auto pool = test::make_pool(url, l);

    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    std::atomic<int> done{0}, thrown_without_throwing{0};
    int started = 0;
    for (int round = 0; round < 16; ++round) {
        for (int i = 0; i < 64; ++i, ++started) {
            // Each call and its cancellation on one strand, as the binding does.
            auto strand = asio::make_strand(rt.io());
            auto signal = std::make_shared<asio::cancellation_signal>();
            const bool throwing = i % 2 == 0;
            const int sleep_ms = std::array{0, 0, 1, 5}[rng() % 4];
            asio::co_spawn(strand, storm_call(pool, throwing, sleep_ms),
                           asio::bind_cancellation_slot(signal->slot(), [&, signal, throwing](std::exception_ptr e) {
                               if (e && !throwing) ++thrown_without_throwing;
                               ++done;
                           }));
            auto timer = std::make_shared<asio::steady_timer>(strand, std::chrono::microseconds(rng() % 10000));
            timer->async_wait([timer, signal](const asio::error_code&) {
                signal->emit(asio::cancellation_type::terminal);
            });
        }
        std::this_thread::sleep_for(2ms);
    }
    for (int i = 0; i < 3000 && done.load() < started; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(done.load(), started);
    EXPECT_EQ(thrown_without_throwing.load(), 0);

    auto after = pool->status();
    EXPECT_EQ(after.waiting, 0u);
    EXPECT_EQ(after.open, after.idle);  // nothing held, nothing lost
    EXPECT_LE(after.open, 3u);

    // Every slot can be taken at once: all three held together, none of
    // them waiting out the acquire timeout (which fails the acquire).
    auto all = kelto::test::run_on(rt.executor(), take_every_slot(pool, 3));
    ASSERT_TRUE(all) << test::failure_text(all.error());
    EXPECT_EQ(*all, 3);
    rt.stop();
}

// ---- closing ----

struct CloseOutcome {
    std::optional<DbFailure> waiter, later;
    PoolStatus after_return;
};

asio::awaitable<CloseOutcome> close_pool(std::string url) {
    auto pool = test::make_pool(url, limits(1));
    CloseOutcome out;
    auto held = co_await pool->acquire();
    bool done = false;
    asio::co_spawn(co_await asio::this_coro::executor, acquire_waiting(pool),
                   [&](std::exception_ptr, DbResult<PooledConn> r) {
                       done = true;
                       if (!r) out.waiter = r.error();
                   });
    while (pool->status().waiting == 0) co_await sleep_for(1ms);
    pool->close();
    while (!done) co_await sleep_for(1ms);
    auto later = co_await pool->acquire();
    if (!later) out.later = later.error();
    held->release();
    out.after_return = pool->status();
    co_return out;
}

TEST(PgPoolTest, ClosingFailsWaitersAndLaterAcquires) {
    KELTO_PG_URL_OR_SKIP(url);
    auto out = block_on(close_pool(url));
    ASSERT_TRUE(out.waiter.has_value());
    EXPECT_EQ(out.waiter->kind, DbFailure::Kind::PoolClosed);
    ASSERT_TRUE(out.later.has_value());
    EXPECT_EQ(out.later->kind, DbFailure::Kind::PoolClosed);
    EXPECT_EQ(map_db_error(*out.later).kind(), Error::Kind::Unavailable);
    EXPECT_EQ(out.after_return.open, 0u);  // a connection returned to a closed pool is closed
}

// ---- a dead idle connection ----

asio::awaitable<std::pair<bool, std::int32_t>> survive_killed_connection(std::string url, PoolLimits checked) {
    auto pool = test::make_pool(url, checked);
    std::int32_t victim = 0;
    {
        auto c = co_await pool->acquire();
        victim = *co_await backend_pid(*c);
    }
    // Another session ends the idle connection's backend behind the pool's back.
    auto killer = test::make_pool(url, limits(1));
    // With a timeout, the server answers once the backend has ended (having
    // said goodbye on the socket first).
    auto killed = co_await killer->query("SELECT pg_terminate_backend($1, 60000)", victim);
    if (!killed) co_return std::make_pair(false, 0);
    auto c = co_await pool->acquire();  // found dead; a fresh one is opened
    if (!c) co_return std::make_pair(false, 0);
    co_return std::make_pair(true, *co_await backend_pid(*c) != victim ? 1 : 0);
}

TEST(PgPoolTest, DeadIdleConnectionIsReplacedOnAcquire) {
    KELTO_PG_URL_OR_SKIP(url);
    auto checked = limits(2);
    checked.test_after_idle = Duration::zero();  // ping at every checkout
    auto [ok, fresh] = block_on(survive_killed_connection(url, checked));
    EXPECT_TRUE(ok);
    EXPECT_EQ(fresh, 1);
}

// Idle for less than test_after_idle: no ping, but the server's goodbye is
// already on the socket, and the pool does not hand the connection out.
TEST(PgPoolTest, DeadIdleConnectionIsReplacedWithoutAPing) {
    KELTO_PG_URL_OR_SKIP(url);
    auto checked = limits(2);
    checked.test_after_idle = Duration::seconds(60);
    auto [ok, fresh] = block_on(survive_killed_connection(url, checked));
    EXPECT_TRUE(ok);
    EXPECT_EQ(fresh, 1);
}

}  // namespace
}  // namespace kelto::pg

namespace kelto::pg {
namespace {

// Many tasks on a multi-threaded runtime share a small pool: every statement
// succeeds and the limit holds throughout.
asio::awaitable<bool> hammer(std::shared_ptr<Pool> pool, int id, std::atomic<std::uint32_t>* peak) {
    for (int i = 0; i < 20; ++i) {
        auto conn = co_await pool->acquire();
        if (!conn) co_return false;
        std::uint32_t open = pool->status().open;
        std::uint32_t seen = peak->load();
        while (open > seen && !peak->compare_exchange_weak(seen, open)) {
        }
        auto rows = co_await conn->query("SELECT $1::int4 * 2 AS v", id);
        if (!rows || *read_row<std::int32_t>((*rows)[0]) != id * 2) co_return false;
        if (i % 5 == 0) conn->discard();  // some connections die, new ones replace them
    }
    co_return true;
}

TEST(PgPoolStressTest, ManyTasksOnManyThreadsShareASmallPool) {
    KELTO_PG_URL_OR_SKIP(url);
    Runtime rt(4, 1);
    auto pool = test::make_pool(url, limits(3));
    std::atomic<std::uint32_t> peak{0};
    std::atomic<int> ok{0}, done{0};
    constexpr int kTasks = 40;
    for (int id = 0; id < kTasks; ++id) {
        asio::co_spawn(rt.executor(), hammer(pool, id, &peak), [&](std::exception_ptr e, bool good) {
            if (!e && good) ++ok;
            ++done;
        });
    }
    for (int i = 0; i < 6000 && done.load() < kTasks; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(done.load(), kTasks);
    EXPECT_EQ(ok.load(), kTasks);
    EXPECT_LE(peak.load(), 3u);
    EXPECT_LE(pool->status().open, 3u);
    EXPECT_EQ(pool->status().waiting, 0u);
    rt.stop();
}

}  // namespace
}  // namespace kelto::pg

namespace kelto::pg {
namespace {

// `n` tasks at once, each a short statement on a connection of `pool`; the
// number that succeeded, once all have ended.
int crowd(Runtime& rt, const std::shared_ptr<Pool>& pool, int n, std::vector<DbFailure>* failures = nullptr) {
    struct Tally {
        std::mutex mutex;
        std::condition_variable cv;
        int done = 0, ok = 0;
        std::vector<DbFailure> failures;
    };
    auto tally = std::make_shared<Tally>();
    for (int i = 0; i < n; ++i) {
        asio::co_spawn(rt.executor(), pool->query("SELECT pg_sleep(0.002)"),
                       [tally](std::exception_ptr e, DbResult<Rows> rows) {
                           std::lock_guard lock(tally->mutex);
                           if (!e && rows) ++tally->ok;
                           else if (!e) tally->failures.push_back(rows.error());
                           ++tally->done;
                           tally->cv.notify_all();
                       });
    }
    std::unique_lock lock(tally->mutex);
    EXPECT_TRUE(tally->cv.wait_for(lock, 120s, [&] { return tally->done == n; })) << "calls still running";
    if (failures) *failures = tally->failures;
    return tally->ok;
}

TEST(PgPoolTest, ConnectionsTheServerRefusesAreWaitedForOnThePoolsOwn) {
    KELTO_PG_URL_OR_SKIP(url);
    kelto::test::CappedRole role(url, 3);
    Runtime rt(4, 1);
    auto other = test::make_pool(role.url(), limits(1));
    auto held = block_on(other->acquire());  // another client holds one of the role's three
    ASSERT_TRUE(held) << test::failure_text(held.error());

    auto l = limits(10, Duration::seconds(60));
    l.refused_backoff = Duration::millis(50);
    auto pool = test::make_pool(role.url(), l);
    std::vector<DbFailure> failures;
    EXPECT_EQ(crowd(rt, pool, 300, &failures), 300);
    for (const auto& f : failures) ADD_FAILURE() << test::failure_text(f);
    EXPECT_LE(pool->status().open, 2u);
    EXPECT_EQ(pool->status().waiting, 0u);

    // The other client lets go: past the back-off the pool takes the slot too.
    held->release();
    other->close();
    bool grew = false;
    for (int round = 0; round < 200 && !grew; ++round) {
        EXPECT_EQ(crowd(rt, pool, 50), 50);
        grew = pool->status().open == 3;
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(grew) << "open: " << pool->status().open;

    // With all three slots taken by others and none of its own, a pool has
    // nothing to wait for: the refusal comes back, retryable.
    auto third = test::make_pool(role.url(), limits(2));
    auto refused = block_on(third->acquire());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, DbFailure::Kind::Server) << test::failure_text(refused.error());
    EXPECT_EQ(refused.error().sqlstate, "53300");
    Error e = map_db_error(refused.error());
    EXPECT_EQ(e.kind(), Error::Kind::Unavailable);
    EXPECT_TRUE(e.retryable());
    rt.stop();
}

// A caller sent back in line by a refusal, while the pool's one connection
// stays held, is woken when the back-off ends and gets the slot the server
// has freed meanwhile: it does not wait for a newcomer or a connection given
// back to move the line.
TEST(PgPoolTest, ACallerInLineAfterARefusalIsWokenWhenTheBackOffEnds) {
    KELTO_PG_URL_OR_SKIP(url);
    kelto::test::CappedRole role(url, 2);
    Runtime rt(2, 1);
    auto other = test::make_pool(role.url(), limits(1));
    auto outsider = block_on(other->acquire());  // another client holds one of the role's two
    ASSERT_TRUE(outsider) << test::failure_text(outsider.error());

    auto l = limits(4, Duration::seconds(20));
    l.refused_backoff = Duration::millis(200);
    auto pool = test::make_pool(role.url(), l);
    auto held = block_on(pool->acquire());  // held to the end
    ASSERT_TRUE(held) << test::failure_text(held.error());
    auto waiter = asio::co_spawn(rt.executor(), pool->acquire(), asio::use_future);
    // Refused a second connection, it waits in line for the held one.
    for (int i = 0; i < 3000 && pool->status().waiting == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(pool->status().waiting, 1u);

    outsider->release();
    other->close();
    ASSERT_EQ(waiter.wait_for(60s), std::future_status::ready) << "the waiter is still in line";
    auto got = waiter.get();
    ASSERT_TRUE(got) << test::failure_text(got.error());
    EXPECT_EQ(pool->status().open, 2u);
    got->release();
    held->release();
    rt.stop();
}

asio::awaitable<std::vector<DbFailure>> refused_while_holding(std::shared_ptr<Pool> pool) {
    std::vector<DbFailure> out;
    auto held = co_await pool->acquire();
    if (!held) co_return std::vector<DbFailure>{held.error()};
    auto more = co_await pool->acquire();  // refused; waits for `held`, which stays held
    out.push_back(more ? DbFailure::other("got a second connection") : more.error());
    held->release();
    auto again = co_await pool->acquire();  // the one the pool holds
    if (!again) out.push_back(again.error());
    co_return out;
}

TEST(PgPoolTest, ACallerRefusedAConnectionWhoseWaitEndsEmptyHandedIsUnavailable) {
    KELTO_PG_URL_OR_SKIP(url);
    kelto::test::CappedRole role(url, 1);
    auto pool = test::make_pool(role.url(), limits(3, Duration::millis(300)));
    auto failures = block_on(refused_while_holding(pool));
    ASSERT_EQ(failures.size(), 1u) << test::failure_text(failures.back());
    EXPECT_EQ(failures[0].kind, DbFailure::Kind::PoolTimeout) << test::failure_text(failures[0]);
    Error e = map_db_error(failures[0]);
    EXPECT_EQ(e.kind(), Error::Kind::Unavailable);
    EXPECT_TRUE(e.retryable());
    EXPECT_EQ(pool->status().open, 1u);
    EXPECT_EQ(pool->status().waiting, 0u);
}

// ---- an outage: connects back off ----

using kelto::test::wait_until;

// What a crowd of callers saw: each calls again 10 ms after a failure, as an
// app's requests keep coming, until told to stop.
struct CallerTally {
    std::atomic<bool> stop{false};
    std::atomic<int> running{0};
    std::atomic<std::uint64_t> ok{0}, failed{0}, not_unavailable{0};
    std::atomic<std::int64_t> last_ok_ns{0};  // steady clock, since its epoch
};

asio::awaitable<void> keep_calling(std::shared_ptr<Pool> pool, std::shared_ptr<CallerTally> tally) {
    while (!tally->stop.load()) {
        auto rows = co_await pool->query("SELECT 1");
        if (rows) {
            ++tally->ok;
            tally->last_ok_ns = std::chrono::steady_clock::now().time_since_epoch().count();
        } else {
            ++tally->failed;
            Error e = map_db_error(rows.error());
            if (e.kind() != Error::Kind::Unavailable || !e.retryable()) ++tally->not_unavailable;
        }
        co_await sleep_for(10ms);
    }
    --tally->running;
}

// `n` callers of `pool` on `rt`, each as keep_calling.
std::shared_ptr<CallerTally> start_calling(Runtime& rt, const std::shared_ptr<Pool>& pool, int n) {
    auto tally = std::make_shared<CallerTally>();
    tally->running = n;
    for (int i = 0; i < n; ++i) asio::co_spawn(rt.executor(), keep_calling(pool, tally), asio::detached);
    return tally;
}

// Whether the callers all stopped (the limit only catches a hang).
bool stop_calling(CallerTally& tally) {
    tally.stop = true;
    return wait_until([&] { return tally.running.load() == 0; }, 60s);
}

// A pool on the test server that reaches it through a relay the test controls.
struct RelayedPool {
    RelayedPool(const std::string& url, PoolLimits l) : RelayedPool(kelto::test::host_port_of(url), url, l) {}

    kelto::test::TcpProxy proxy;
    std::shared_ptr<Pool> pool;

private:
    RelayedPool(const std::pair<std::string, std::uint16_t>& server, const std::string& url, PoolLimits l)
        : proxy(server.first, server.second),
          pool(test::make_pool(kelto::test::url_via(url, "127.0.0.1", proxy.port()), l)) {}
};

// Holds a connection of `pool` in a statement that lasts until its backend
// is ended, having said which backend that is (0: it found none).
asio::awaitable<DbFailure> busy_until_ended(std::shared_ptr<Pool> pool, std::promise<std::int32_t>* pid) {
    auto conn = co_await pool->acquire();
    if (!conn) {
        pid->set_value(0);
        co_return conn.error();
    }
    auto p = co_await backend_pid(*conn);
    pid->set_value(p ? *p : 0);
    auto slept = co_await conn->query("SELECT pg_sleep(60)");
    co_return slept ? DbFailure::other("slept to the end") : slept.error();
}

// The server's host down (every connection taken and closed at once): 32
// callers of one pool cost it a few connection attempts a second, each call
// failing at once as retryable; the first attempt that gets through ends the
// back-off for everyone.
TEST(PgPoolTest, AnOutageCostsTheServerAFewConnectAttemptsASecondUntilOneGetsThrough) {
    KELTO_PG_URL_OR_SKIP(url);
    RelayedPool relayed(url, limits(10, Duration::seconds(10)));
    auto& [proxy, pool] = relayed;
    Runtime rt(4, 1);
    auto tally = start_calling(rt, pool, 32);
    ASSERT_TRUE(wait_until([&] { return tally->ok.load() >= 200; }, 60s));

    proxy.turn_away();
    const auto accepted_before = proxy.accepted();
    const auto down_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_until([&] { return tally->failed.load() > 0; }, 60s));
    std::this_thread::sleep_for(3s);
    const auto attempts = proxy.accepted() - accepted_before;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - down_at).count();
    // A busy machine only makes fewer attempts in the time.
    EXPECT_LE(static_cast<double>(attempts), 20.0 * seconds) << attempts << " attempts in " << seconds << " s";
    EXPECT_GE(attempts, 2u) << "the pool stopped trying";
    const auto failed = tally->failed.load();
    EXPECT_GT(failed, 10 * attempts) << "most calls fail without an attempt of their own";
    EXPECT_EQ(tally->not_unavailable.load(), 0u);
    // The pool says when it tries again: never more than a second ahead.
    const auto status = pool->status();
    EXPECT_GT(status.connect_failures, 0u);
    EXPECT_LE(status.connect_retry_at - std::chrono::steady_clock::now(), 1s);

    proxy.relay();
    const auto up_at = std::chrono::steady_clock::now();
    const auto up_ns = up_at.time_since_epoch().count();
    ASSERT_TRUE(wait_until([&] { return tally->last_ok_ns.load() > up_ns; }, 60s)) << "never back";
    const auto back_after = std::chrono::steady_clock::time_point(
                                std::chrono::steady_clock::duration(tally->last_ok_ns.load())) - up_at;
    std::printf("[outage] %llu connect attempts in %.2f s down, %llu calls failed; back %.3f s after the server\n",
                static_cast<unsigned long long>(attempts), seconds, static_cast<unsigned long long>(failed),
                std::chrono::duration<double>(back_after).count());
    EXPECT_EQ(pool->status().connect_failures, 0u);

    ASSERT_TRUE(stop_calling(*tally));
    rt.stop();
}

// When a caller's own time runs out while it connects, that says nothing of
// the server: the next caller, with the whole of its time, connects. Here a
// call waits in line for two of its three seconds, and a new connection takes
// 1.5 s (a remote server, TLS).
TEST(PgPoolTest, AConnectCutShortByItsCallersOwnDeadlineHoldsOffNoOne) {
    KELTO_PG_URL_OR_SKIP(url);
    RelayedPool relayed(url, limits(2, Duration::seconds(3)));
    auto& [proxy, pool] = relayed;
    proxy.delay_new(1500ms);
    Runtime rt(2, 1);
    // Two calls hold both connections, in statements that last until their backends are ended.
    std::array<std::promise<std::int32_t>, 2> pids;
    std::vector<std::future<DbFailure>> busy;
    for (auto& pid : pids) busy.push_back(asio::co_spawn(rt.executor(), busy_until_ended(pool, &pid), asio::use_future));
    std::string victims;
    for (auto& pid : pids) {
        const auto p = pid.get_future().get();
        ASSERT_NE(p, 0) << "a busy call found no connection";
        victims += (victims.empty() ? "" : ", ") + std::to_string(p);
    }
    const auto accepted_before = proxy.accepted();

    const auto asked_at = std::chrono::steady_clock::now();
    auto in_line = asio::co_spawn(rt.executor(), pool->acquire(), asio::use_future);
    ASSERT_TRUE(wait_until([&] { return pool->status().waiting == 1; }, 60s));
    std::this_thread::sleep_until(asked_at + 2s);
    kelto::test::admin_exec(url, "SELECT pg_terminate_backend(pid, 60000) FROM unnest(ARRAY[" + victims + "]) AS pid");
    for (auto& b : busy) ASSERT_EQ(b.wait_for(60s), std::future_status::ready);

    ASSERT_EQ(in_line.wait_for(60s), std::future_status::ready);
    auto cut_short = in_line.get();
    ASSERT_FALSE(cut_short) << "connected in the second it had left";
    ASSERT_EQ(proxy.accepted(), accepted_before + 1) << "the call in line tried no connection";
    // Its own time ran out, as while waiting in line.
    EXPECT_EQ(cut_short.error().kind, DbFailure::Kind::PoolTimeout) << test::failure_text(cut_short.error());
    EXPECT_EQ(pool->status().connect_failures, 0u);

    auto next = block_on(pool->acquire());
    EXPECT_TRUE(next) << test::failure_text(next.error());
    rt.stop();
}

// A connect that hung through an outage and fails after a later one got
// through belongs to the spell that success ended: the server has just taken
// a connection, and the next caller that needs one more connects.
TEST(PgPoolTest, AnAttemptThatFailsAfterALaterOneConnectedHoldsOffNoOne) {
    KELTO_PG_URL_OR_SKIP(url);
    RelayedPool relayed(url, limits(4, Duration::seconds(60)));
    auto& [proxy, pool] = relayed;
    Runtime rt(2, 1);

    proxy.go_silent();
    auto early = asio::co_spawn(rt.executor(), pool->acquire(), asio::use_future);
    ASSERT_TRUE(wait_until([&] { return proxy.accepted() == 1; }, 60s));
    proxy.turn_away();
    auto refused = block_on(pool->acquire());
    ASSERT_FALSE(refused);
    ASSERT_EQ(pool->status().connect_failures, 1u) << test::failure_text(refused.error());

    proxy.relay();
    ASSERT_TRUE(wait_until([&] { return std::chrono::steady_clock::now() >= pool->status().connect_retry_at; }, 60s));
    auto held = block_on(pool->acquire());  // held to the end, so the next caller needs a connection of its own
    ASSERT_TRUE(held) << test::failure_text(held.error());
    ASSERT_EQ(early.wait_for(0s), std::future_status::timeout);

    // The hung connect fails now (turned away again, should it try once more).
    proxy.turn_away();
    proxy.end_silent();
    ASSERT_EQ(early.wait_for(60s), std::future_status::ready);
    auto late = early.get();
    ASSERT_FALSE(late);
    EXPECT_EQ(pool->status().connect_failures, 0u) << test::failure_text(late.error());

    proxy.relay();
    auto next = block_on(pool->acquire());
    EXPECT_TRUE(next) << test::failure_text(next.error());
    rt.stop();
}

// A server that takes connections and does not answer them (still starting
// behind a proxy, a failed-over address, a half-open route) holds each
// attempt until the connect timeout, 10 s. After connects were refused for
// 2 s and the server was silent for a second, 32 callers of one pool are back
// soon after its answering: well inside the 10 s a hanging attempt holds (the
// schedule's own bound, a second, is checked on a driven clock).
TEST(PgPoolTest, AfterTheServerWasSilentACallerIsBackSoonAfterItAnswers) {
    KELTO_PG_URL_OR_SKIP(url);
    RelayedPool relayed(url, limits(10, Duration::seconds(30)));
    auto& [proxy, pool] = relayed;
    Runtime rt(4, 1);
    auto tally = start_calling(rt, pool, 32);
    ASSERT_TRUE(wait_until([&] { return tally->ok.load() >= 200; }, 60s));

    proxy.cut();
    std::this_thread::sleep_for(2s);
    proxy.go_silent();
    const auto silent_at = std::chrono::steady_clock::now();
    const auto accepted_before = proxy.accepted();
    // Silent for a second, or until two attempts hang: at the longest step
    // they are 0.5 s to 1 s apart, and only a machine slow enough to stretch
    // the second could let a third hang too, which holds the pool to its cap.
    while (std::chrono::steady_clock::now() < silent_at + 1s && proxy.accepted() - accepted_before < 2)
        std::this_thread::sleep_for(5ms);
    proxy.relay();
    const auto hung = proxy.accepted() - accepted_before;
    const auto up_at = std::chrono::steady_clock::now();
    const auto up_ns = up_at.time_since_epoch().count();
    ASSERT_TRUE(wait_until([&] { return tally->last_ok_ns.load() > up_ns; }, 60s)) << "never back";
    const auto back_after = std::chrono::steady_clock::time_point(
                                std::chrono::steady_clock::duration(tally->last_ok_ns.load())) - up_at;
    std::printf("[silent] %llu attempts hung in %.2f s of silence; back %.3f s after the server answered\n",
                static_cast<unsigned long long>(hung), std::chrono::duration<double>(up_at - silent_at).count(),
                std::chrono::duration<double>(back_after).count());
    EXPECT_GE(hung, 1u) << "no attempt met the silence";
    EXPECT_LT(back_after, 5s);
    EXPECT_EQ(tally->not_unavailable.load(), 0u);

    proxy.end_silent();  // the callers whose connects still hang need not wait out the timeout
    ASSERT_TRUE(stop_calling(*tally));
    rt.stop();
}

// An endpoint that stays silent after connects failed: the pool's attempts
// hang there until their connect timeout, a few at most and never every slot
// of the pool, and the other calls still fail at once.
TEST(PgPoolTest, ASilentServerHoldsAFewConnectsAtOnceAndNeverEverySlot) {
    KELTO_PG_URL_OR_SKIP(url);
    struct Case {
        std::uint32_t max_connections, most_hanging;
    };
    for (const Case c : {Case{10, 3}, Case{3, 2}, Case{2, 1}}) {
        SCOPED_TRACE(c.max_connections);
        RelayedPool relayed(url, limits(c.max_connections, Duration::seconds(30)));
        auto& [proxy, pool] = relayed;
        Runtime rt(4, 1);
        proxy.turn_away();
        auto tally = start_calling(rt, pool, 32);
        ASSERT_TRUE(wait_until([&] { return pool->status().connect_failures > 0; }, 60s));
        // The first connects went together, before any had failed: all of
        // them are turned away before the endpoint goes silent, so that what
        // hangs there is the back-off's attempts alone.
        ASSERT_TRUE(wait_until([&] { return pool->status().open == 0; }, 60s));

        proxy.go_silent();
        // Nothing connects, so what the pool holds open is its attempts out.
        ASSERT_TRUE(wait_until([&] { return pool->status().open >= c.most_hanging; }, 60s));
        const auto failed_before = tally->failed.load();
        // Past the longest step: another attempt would have gone by now.
        std::this_thread::sleep_for(1500ms);
        EXPECT_EQ(pool->status().open, c.most_hanging);
        EXPECT_GT(tally->failed.load() - failed_before, 100u) << "calls wait behind the hanging connects";
        EXPECT_EQ(tally->not_unavailable.load(), 0u);

        proxy.relay();
        proxy.end_silent();  // the hung connects end, and the next ones get through
        ASSERT_TRUE(stop_calling(*tally));
        rt.stop();
    }
}

// Blocking libpq on the test's thread, for the other side of a lock.
void exec_or_fail(PGconn* c, const char* sql) {
    PGresult* r = PQexec(c, sql);
    EXPECT_TRUE(PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK)
        << sql << ": " << PQerrorMessage(c);
    PQclear(r);
}

// Two transactions that update two rows in opposite order: the server
// breaks the deadlock by failing the one whose check runs first (ours, with
// the shorter deadlock_timeout). Returns that failure.
asio::awaitable<DbFailure> lose_a_deadlock(std::shared_ptr<Pool> pool, std::string url) {
    auto c = co_await pool->acquire();
    if (!c) co_return c.error();
    for (const char* sql : {"BEGIN", "SET LOCAL deadlock_timeout = '100ms'", "UPDATE pair SET v = v + 1 WHERE k = 1"}) {
        auto st = co_await c->execute(sql);
        if (!st) co_return st.error();
    }
    PGconn* other = PQconnectdb(url.c_str());
    PGconn* watcher = PQconnectdb(url.c_str());
    exec_or_fail(other, "BEGIN");
    exec_or_fail(other, "SET LOCAL deadlock_timeout = '60s'");
    exec_or_fail(other, "UPDATE pair SET v = v + 1 WHERE k = 2");
    EXPECT_EQ(PQsendQuery(other, "UPDATE pair SET v = v + 1 WHERE k = 1"), 1);
    // Our update must find the other one already waiting, or there is no cycle to find yet.
    const std::string waiting = "SELECT 1 FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND pid = " +
                                std::to_string(PQbackendPID(other));
    for (int i = 0; i < 3000; ++i) {
        PGresult* r = PQexec(watcher, waiting.c_str());
        bool found = PQntuples(r) == 1;
        PQclear(r);
        if (found) break;
        co_await sleep_for(10ms);
    }
    auto st = co_await c->execute("UPDATE pair SET v = v + 1 WHERE k = 2");
    (void)co_await c->execute("ROLLBACK");
    while (PGresult* r = PQgetResult(other)) PQclear(r);
    exec_or_fail(other, "ROLLBACK");
    PQfinish(other);
    PQfinish(watcher);
    if (st) co_return DbFailure::other("no deadlock was reported");
    co_return st.error();
}

TEST(PgPoolTest, ADeadlockIsReportedAsWorthRetrying) {
    KELTO_PG_URL_OR_SKIP(url);
    kelto::test::TestDatabase db(url);
    db.exec("CREATE TABLE pair (k int PRIMARY KEY, v int NOT NULL)");
    db.exec("INSERT INTO pair VALUES (1, 0), (2, 0)");
    auto pool = test::make_pool(db.url(), limits(1));
    auto f = block_on(lose_a_deadlock(pool, db.url()));
    EXPECT_EQ(f.sqlstate, "40P01") << test::failure_text(f);
    Error e = map_db_error(f);
    EXPECT_EQ(e.display(), "backend error: database error");
    EXPECT_TRUE(e.retryable());
}

// ---- plans follow tables that grow ----

// How one lookup in `grown` read the table: the difference it made to its
// session's own counters, which the server keeps exact at once (they also
// hold what earlier statements have not yet reported, which happens only
// outside a transaction: hence the one around the readings).
asio::awaitable<DbResult<std::string>> lookup_reads(std::shared_ptr<Pool> pool) {
    auto conn = co_await pool->acquire();
    if (!conn) co_return std::move(conn).error();
    if (auto began = co_await conn->execute("BEGIN"); !began) co_return std::move(began).error();
    auto counters = [&]() -> asio::awaitable<DbResult<std::tuple<std::int64_t, std::int64_t>>> {
        auto rows = co_await conn->query(
            "SELECT seq_scan, idx_scan FROM pg_stat_xact_user_tables WHERE relname = 'grown'");
        if (!rows) co_return std::move(rows).error();
        co_return read_row<std::int64_t, std::int64_t>((*rows)[0]);
    };
    auto before = co_await counters();
    if (!before) co_return std::move(before).error();
    if (auto found = co_await conn->query("SELECT v FROM grown WHERE k = $1", "key-7777"s); !found)
        co_return std::move(found).error();
    auto after = co_await counters();
    if (!after) co_return std::move(after).error();
    if (auto ended = co_await conn->execute("ROLLBACK"); !ended) co_return std::move(ended).error();
    co_return "scans " + std::to_string(std::get<0>(*after) - std::get<0>(*before)) + ", index scans " +
        std::to_string(std::get<1>(*after) - std::get<1>(*before));
}

asio::awaitable<DbResult<std::string>> plan_before_and_after_growth(std::shared_ptr<Pool> pool,
                                                                    const kelto::test::TestDatabase& db) {
    // Enough runs for the server to settle on one plan for the statement,
    // made while the table held two rows.
    for (int i = 0; i < 8; ++i)
        if (auto ran = co_await pool->query("SELECT v FROM grown WHERE k = $1", "key-1"s); !ran)
            co_return std::move(ran).error();
    db.exec("INSERT INTO grown SELECT 'key-' || g, g FROM generate_series(3, 20000) AS g");
    pool->note_rows_added(20'000);
    co_return co_await lookup_reads(pool);
}

TEST(PgPoolTest, RowsReportedAddedHaveStatementsPlannedAgainForTheGrownTable) {
    KELTO_PG_URL_OR_SKIP(url);
    kelto::test::TestDatabase db(url);
    db.exec("CREATE TABLE grown (k text PRIMARY KEY, v int NOT NULL) WITH (autovacuum_enabled = false)");
    db.exec("INSERT INTO grown VALUES ('key-1', 1), ('key-2', 2)");
    db.exec("ANALYZE grown");
    auto pool = test::make_pool(db.url(), limits(1));
    // The plan made for two rows reads the table whole; kept, every lookup
    // would read all 20,000 rows.
    auto reads = block_on(plan_before_and_after_growth(pool, db));
    ASSERT_TRUE(reads) << test::failure_text(reads.error());
    EXPECT_EQ(*reads, "scans 0, index scans 1");
}

}  // namespace
}  // namespace kelto::pg
