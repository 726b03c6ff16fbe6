#include "ratelimit/postgres_rate_limiter.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

#include "common/db_error.hpp"
#include "common/keys.hpp"
#include "obs/observe.hpp"
#include "pg/pool.hpp"
#include "ratelimit/sliding_window.hpp"
#include "ratelimit/token_bucket.hpp"

// GCC 12 pairs Asio's class-specific coroutine-frame delete with the global
// operator new it forwards to once both are inlined, and warns wrongly.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kelto {
namespace {

constexpr obs::Observer kObserver("keltolib::ratelimit::postgres", Primitive::Ratelimit);

// The span's fields; what a check learns later (allowed, remaining, ...) stays empty.
const obs::Field kCheckFields[] = {
    {"ratelimit.bucket"},           {"ratelimit.key_hash"},  {"ratelimit.algo"},
    {"ratelimit.limit"},            {"ratelimit.allowed"},   {"ratelimit.remaining"},
    {"ratelimit.reset_after_secs"}, {"ratelimit.retry_after_secs"}, {"ratelimit.fail_open"},
    {"ratelimit.outcome"},
};

constexpr const char* kEnsureRow =
    "INSERT INTO kelto_ratelimit (bucket, subject) VALUES ($1, $2) ON CONFLICT (bucket, subject) DO NOTHING";

// now() is when the transaction began, and transactions that wait for the row
// lock get it in an order of their own: one may find the row written by a
// check that began after it. So a check never places itself before the row's
// last check. On reading, a negative elapsed time counts as none (the step
// clamps it) and the window clock starts no earlier than updated_at; on
// writing, updated_at never moves back. Without this a late-comer would
// rewind the refill origin (the next check refills the same stretch twice) or
// write an older window over a newer one (erasing its counts).
constexpr const char* kSelectTokens =
    "SELECT tokens, EXTRACT(EPOCH FROM (now() - updated_at))::double precision AS elapsed "
    "FROM kelto_ratelimit WHERE bucket = $1 AND subject = $2 FOR UPDATE";
constexpr const char* kUpdateTokens =
    "UPDATE kelto_ratelimit SET tokens = $3, updated_at = GREATEST(updated_at, now()) "
    "WHERE bucket = $1 AND subject = $2";
constexpr const char* kSelectWindow =
    "SELECT window_start, cur_count, prev_count, "
    "EXTRACT(EPOCH FROM GREATEST(now(), updated_at))::double precision AS now_secs "
    "FROM kelto_ratelimit WHERE bucket = $1 AND subject = $2 FOR UPDATE";
constexpr const char* kUpdateWindow =
    "UPDATE kelto_ratelimit SET window_start = $3, cur_count = $4, prev_count = $5, "
    "updated_at = GREATEST(updated_at, now()) WHERE bucket = $1 AND subject = $2";
constexpr const char* kPurgeIdle = "DELETE FROM kelto_ratelimit WHERE updated_at <= now() - make_interval(secs => $1)";

// The counts are INTEGER columns.
std::int32_t count_column(std::uint64_t count) noexcept {
    return static_cast<std::int32_t>(std::min<std::uint64_t>(count, std::numeric_limits<std::int32_t>::max()));
}

// NULL reads as 0; so does a negative value, which this limiter never writes.
std::uint64_t count_from_column(const std::optional<std::int32_t>& v) noexcept {
    return v && *v > 0 ? static_cast<std::uint64_t>(*v) : 0;
}

// Ends a transaction that failed half-way: a connection that is still sound
// (the server refused a statement, or a row did not read) is rolled back and
// serves again; one that is lost or mid-statement is left to the pool, which
// closes it (the server then rolls back). The failure that ended the
// transaction is the one reported.
asio::awaitable<Error> abandon_transaction(pg::PooledConn conn, DbFailure failure) {
    if (conn.connection().in_transaction() && !conn.connection().is_broken()) {
        auto rolled_back = co_await conn.execute("ROLLBACK");
        if (!rolled_back) conn.discard();
    }
    co_return map_db_error(std::move(failure));
}

}  // namespace

PostgresRateLimiter::PostgresRateLimiter(std::string ns, std::shared_ptr<pg::Pool> pool, bool fail_open)
    : ns_(std::move(ns)), pool_(std::move(pool)), fail_open_(fail_open) {}

asio::awaitable<Status> PostgresRateLimiter::maintain() {
    auto done = co_await pool_->query(kPurgeIdle, kIdlePurgeSecs);
    if (!done) co_return map_db_error(std::move(done).error());
    co_return ok();
}

asio::awaitable<Result<Decision>> PostgresRateLimiter::check(std::string bucket, std::string key, Limit limit,
                                                             FailOpen fail_open) {
    obs::Span span = kObserver.declare("check", kCheckFields);
    if (span.enabled()) {  // values only when someone listens: no copies on the hot path otherwise
        span.record("ratelimit.bucket", bucket);
        span.record("ratelimit.key_hash", short_hash(key));
        span.record("ratelimit.algo", std::string(rate_limit_algo_name(limit.algo)));
        span.record("ratelimit.limit", static_cast<std::uint64_t>(limit.max));
    }
    co_return co_await obs::observe_op(std::move(span),
                                       check_unobserved(std::move(bucket), std::move(key), limit, fail_open));
}

asio::awaitable<Result<Decision>> PostgresRateLimiter::check_unobserved(std::string bucket, std::string key,
                                                                        Limit limit, FailOpen fail_open) {
    if (auto st = validate_check_arguments(bucket, key, limit); !st) co_return std::move(st).error();
    const bool open = resolve_fail_open(fail_open, fail_open_);
    auto stepped = co_await step_in_transaction(namespaced_key(ns_, bucket), std::move(key), limit);
    co_return apply_fail_open(std::move(stepped), limit, open);
}

asio::awaitable<Result<Decision>> PostgresRateLimiter::step_in_transaction(std::string stored_bucket,
                                                                           std::string key, Limit limit) {
    const bool tokens_algo = limit.algo == RateLimitAlgo::TokenBucket;
    const char* select = tokens_algo ? kSelectTokens : kSelectWindow;

    auto conn = co_await pool_->acquire();
    if (!conn) co_return map_db_error(std::move(conn).error());
    if (auto begun = co_await conn->execute("BEGIN"); !begun)
        co_return co_await abandon_transaction(std::move(*conn), std::move(begun).error());
    // Lock the pair's row. Only a pair's first check finds none: it creates
    // the row (NULL state, updated_at = now()) and locks that. Every later
    // check saves the insert's round trip.
    auto rows = co_await conn->query(select, stored_bucket, key);
    if (rows && rows->empty()) {
        if (auto ensured = co_await conn->query(kEnsureRow, stored_bucket, key); !ensured)
            co_return co_await abandon_transaction(std::move(*conn), std::move(ensured).error());
        rows = co_await conn->query(select, stored_bucket, key);
    }
    if (!rows) co_return co_await abandon_transaction(std::move(*conn), std::move(rows).error());
    auto row = pg::single_row(*rows);
    if (!row) co_return co_await abandon_transaction(std::move(*conn), std::move(row).error());

    Decision decision;
    if (tokens_algo) {
        auto tokens = pg::row_get_opt_double(*row, "tokens");
        if (!tokens) co_return co_await abandon_transaction(std::move(*conn), std::move(tokens).error());
        auto elapsed = pg::row_get_double(*row, "elapsed");
        if (!elapsed) co_return co_await abandon_transaction(std::move(*conn), std::move(elapsed).error());

        auto out = token_bucket_step(*tokens, limit, *elapsed);
        auto written = co_await conn->query(kUpdateTokens, stored_bucket, key, out.tokens);
        if (!written) co_return co_await abandon_transaction(std::move(*conn), std::move(written).error());
        decision = out.decision;
    } else {
        auto start = pg::row_get_opt_double(*row, "window_start");
        if (!start) co_return co_await abandon_transaction(std::move(*conn), std::move(start).error());
        auto cur = pg::row_get_opt_int32(*row, "cur_count");
        if (!cur) co_return co_await abandon_transaction(std::move(*conn), std::move(cur).error());
        auto prev = pg::row_get_opt_int32(*row, "prev_count");
        if (!prev) co_return co_await abandon_transaction(std::move(*conn), std::move(prev).error());
        auto now_secs = pg::row_get_double(*row, "now_secs");
        if (!now_secs) co_return co_await abandon_transaction(std::move(*conn), std::move(now_secs).error());

        std::optional<SlidingWindowState> stored;
        if (*start) stored = SlidingWindowState{**start, count_from_column(*cur), count_from_column(*prev)};
        auto out = sliding_window_step(stored, limit, *now_secs);
        auto written = co_await conn->query(kUpdateWindow, stored_bucket, key, out.state.window_start,
                                            count_column(out.state.cur), count_column(out.state.prev));
        if (!written) co_return co_await abandon_transaction(std::move(*conn), std::move(written).error());
        decision = out.decision;
    }

    if (auto committed = co_await conn->execute("COMMIT"); !committed)
        co_return co_await abandon_transaction(std::move(*conn), std::move(committed).error());
    co_return decision;
}

}  // namespace kelto
