#include "ratelimit/postgres_run.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "common/db_error.hpp"
#include "pg/pool.hpp"
#include "ratelimit/check_run.hpp"

// GCC 12 pairs Asio's class-specific coroutine-frame delete with the global
// operator new it forwards to once both are inlined, and warns wrongly.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kelto {
namespace {

// Both statements read the row in a subquery that locks it (FOR UPDATE: a
// check that waited for the lock reads what the one before it wrote), work
// out the new state from what they read, write it and return what they read
// beside what they wrote. $1 bucket, $2 subject, $3 max, $5 the number of
// checks; $4 is the rate (tokens a second) or the period in seconds.
//
// The arithmetic repeats token_bucket_step and sliding_window_step operation
// for operation in double precision, which float8 is; where the server
// orders NaN above every number and the steps do not, NaN is ruled out
// first. Time as before: now() is when the statement began, and a check that
// waited for the lock may find the row written by one that began after it,
// so elapsed time below zero counts as none and the window clock never runs
// before updated_at, which never moves back. Otherwise a late-comer would
// refill the same stretch twice, or write an older window over a newer one.
//
// The checks after the first of a run follow at the same instant: no refill
// between them, the same window. What the token bucket then grants is
// min(checks, floor(tokens)) when tokens >= 1 (each grant subtracts 1
// exactly from a value below 2^53); the window grants the checks whose
// estimate, prev × weight + cur, stays below max, cur counting up by one per
// grant and capped as the INTEGER column caps it.
constexpr const char* kTokenRun = R"(UPDATE kelto_ratelimit AS r
SET tokens = f.refilled - g.granted, updated_at = GREATEST(r.updated_at, now())
FROM (SELECT tokens, EXTRACT(EPOCH FROM (now() - updated_at))::double precision AS elapsed
      FROM kelto_ratelimit WHERE bucket = $1 AND subject = $2 FOR UPDATE) AS o,
LATERAL (SELECT LEAST(CASE WHEN o.tokens IS NULL OR o.tokens = 'NaN' THEN $3 ELSE GREATEST(o.tokens, 0) END
                      + CASE WHEN o.elapsed > 0 AND o.elapsed <> 'NaN' THEN o.elapsed ELSE 0 END * $4,
                      $3) AS refilled) AS f,
LATERAL (SELECT CASE WHEN f.refilled >= 1 THEN LEAST(floor(f.refilled), $5::double precision) ELSE 0 END
                AS granted) AS g
WHERE r.bucket = $1 AND r.subject = $2
RETURNING o.tokens AS stored_tokens, o.elapsed, r.tokens AS written_tokens)";

// sliding_window_index for now (t) and for the stored start: floor(t / P)
// held far inside int64, then moved one window either way when the start
// it gives, computed as the step computes it, lies after t or the next one
// does not.
constexpr const char* kWindowRun = R"(UPDATE kelto_ratelimit AS r
SET window_start = w.start, cur_count = LEAST(w.cur + g.granted, 2147483647), prev_count = w.prev,
    updated_at = GREATEST(r.updated_at, now())
FROM (SELECT window_start, cur_count, prev_count,
             EXTRACT(EPOCH FROM GREATEST(now(), updated_at))::double precision AS now_secs
      FROM kelto_ratelimit WHERE bucket = $1 AND subject = $2 FOR UPDATE) AS o,
LATERAL (SELECT CASE WHEN o.now_secs > 0 AND o.now_secs <> 'NaN' THEN o.now_secs ELSE 0 END AS t,
                o.window_start IS NOT NULL AND o.window_start NOT IN ('NaN', 'Infinity', '-Infinity') AS known,
                GREATEST(COALESCE(o.cur_count, 0), 0) AS cur,
                GREATEST(COALESCE(o.prev_count, 0), 0) AS prev) AS c,
LATERAL (SELECT LEAST(GREATEST(floor(c.t / $4), -4e18), 4e18) AS q,
                LEAST(GREATEST(floor(o.window_start / $4), -4e18), 4e18) AS sq) AS f,
LATERAL (SELECT CASE WHEN f.q * $4 > c.t THEN f.q - 1 WHEN (f.q + 1) * $4 <= c.t THEN f.q + 1 ELSE f.q END AS idx,
                CASE WHEN f.sq * $4 > o.window_start THEN f.sq - 1
                     WHEN (f.sq + 1) * $4 <= o.window_start THEN f.sq + 1 ELSE f.sq END AS stored_idx) AS i,
LATERAL (SELECT i.idx * $4 AS start,
                CASE WHEN c.known AND i.stored_idx = i.idx THEN c.cur ELSE 0 END AS cur,
                CASE WHEN NOT c.known THEN 0 WHEN i.stored_idx = i.idx THEN c.prev
                     WHEN i.stored_idx = i.idx - 1 THEN c.cur ELSE 0 END AS prev) AS w,
LATERAL (SELECT LEAST(GREATEST(($4 - LEAST(GREATEST(c.t - w.start, 0), $4)) / $4, 0), 1) AS weight) AS v,
LATERAL (SELECT count(*) AS granted FROM generate_series(0, $5 - 1) AS n
         WHERE w.prev * v.weight + LEAST(w.cur + n, 2147483647) < $3) AS g
WHERE r.bucket = $1 AND r.subject = $2
RETURNING o.window_start AS stored_start, o.cur_count AS stored_cur, o.prev_count AS stored_prev, o.now_secs,
          r.window_start AS written_start, r.cur_count AS written_cur, r.prev_count AS written_prev)";

constexpr const char* kEnsureRow =
    "INSERT INTO kelto_ratelimit (bucket, subject) VALUES ($1, $2) ON CONFLICT (bucket, subject) DO NOTHING";

// A row deleted (by maintain) each time between its insert and the run is
// not worth waiting out: after this many inserts the check fails.
constexpr int kInsertAttempts = 3;

constexpr std::uint64_t kMaxCount = std::numeric_limits<std::int32_t>::max();

// NULL reads as 0; so does a negative value, which this limiter never writes.
std::uint64_t count_from_column(const std::optional<std::int32_t>& v) noexcept {
    return v && *v > 0 ? static_cast<std::uint64_t>(*v) : 0;
}

// The first failure of several column reads, if any.
template <class... R>
std::optional<Error> first_failure(R&... reads) {
    std::optional<Error> failure;
    auto note = [&](auto& r) {
        if (!failure && !r) failure = map_db_error(std::move(r).error());
    };
    (note(reads), ...);
    return failure;
}

Result<ServerRun> token_run_from(const pg::Row& row, const Limit& limit, std::uint32_t checks) {
    auto stored = pg::row_get_opt_double(row, "stored_tokens");
    auto elapsed = pg::row_get_double(row, "elapsed");
    auto written = pg::row_get_opt_double(row, "written_tokens");
    if (auto failed = first_failure(stored, elapsed, written)) return std::move(*failed);
    auto run = token_bucket_run(*stored, limit, *elapsed, checks);
    return ServerRun{std::move(run.decisions), *written == run.tokens};
}

Result<ServerRun> window_run_from(const pg::Row& row, const Limit& limit, std::uint32_t checks) {
    auto start = pg::row_get_opt_double(row, "stored_start");
    auto cur = pg::row_get_opt_int32(row, "stored_cur");
    auto prev = pg::row_get_opt_int32(row, "stored_prev");
    auto now_secs = pg::row_get_double(row, "now_secs");
    auto written_start = pg::row_get_opt_double(row, "written_start");
    auto written_cur = pg::row_get_opt_int32(row, "written_cur");
    auto written_prev = pg::row_get_opt_int32(row, "written_prev");
    if (auto failed = first_failure(start, cur, prev, now_secs, written_start, written_cur, written_prev))
        return std::move(*failed);
    std::optional<SlidingWindowState> state;
    if (*start) state = SlidingWindowState{**start, count_from_column(*cur), count_from_column(*prev)};
    auto run = sliding_window_run(state, limit, *now_secs, checks, kMaxCount);
    const SlidingWindowState written{written_start->value_or(-1.0), count_from_column(*written_cur),
                                     count_from_column(*written_prev)};
    return ServerRun{std::move(run.decisions), *written_start && written == run.state};
}

}  // namespace

asio::awaitable<Result<ServerRun>> decide_on_server(std::shared_ptr<pg::Pool> pool, std::string stored_bucket,
                                                    std::string key, Limit limit, std::uint32_t checks) {
    const bool tokens = limit.algo == RateLimitAlgo::TokenBucket;
    const double max = static_cast<double>(limit.max);
    const double per = period_secs(limit);
    const double fourth = tokens ? max / per : per;  // the rate as token_bucket_step computes it
    for (int inserted = 0;; ++inserted) {
        auto rows = co_await pool->query(tokens ? kTokenRun : kWindowRun, stored_bucket, key, max, fourth,
                                         pg::Param::int64(checks));
        if (!rows) co_return map_db_error(std::move(rows).error());
        if (auto row = pg::first_row(*rows))
            co_return tokens ? token_run_from(*row, limit, checks) : window_run_from(*row, limit, checks);
        // Only a pair's first check finds no row: it makes one and runs again.
        if (inserted == kInsertAttempts)
            co_return map_db_error(DbFailure::other("the rate-limit row vanished before every run"));
        if (auto made = co_await pool->query(kEnsureRow, stored_bucket, key); !made)
            co_return map_db_error(std::move(made).error());
    }
}

}  // namespace kelto
