#include "ratelimit/postgres_run.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "common/db_error.hpp"
#include "pg/params.hpp"
#include "pg/pool.hpp"
#include "pg/row_reader.hpp"
#include "ratelimit/check_run.hpp"

namespace kelto {
namespace {

// Every statement reads the rows in a subquery that locks them (FOR UPDATE:
// a check that waited for a lock reads what the one before it wrote), works
// out each new state from what it read, writes it and returns what it read
// beside what it wrote, with `i`, the run's place in the request. Each row
// read carries its run's max, period P in seconds and number of checks.
// One pair's statement takes them as $1 bucket, $2 subject, $3 max, $4 P,
// $5 checks; several pairs' statement as arrays in the same places, and
// locks the rows in the order of their keys, passing over the rows other
// transactions hold (SKIP LOCKED), so it never waits for a row lock.
//
// The arithmetic repeats token_bucket_step and sliding_window_step operation
// for operation in double precision, which float8 is; where the server
// orders NaN above every number and the steps do not, NaN is ruled out
// first. As for time: now() is when the statement began, and a check that
// waited for a lock may find the row written by one that began after it, so
// elapsed time below zero counts as none and the window clock never runs
// before updated_at, which never moves back. Otherwise a late-comer would
// refill the same stretch twice, or write an older window over a newer one.
//
// The checks after the first of a run follow at the same instant: no refill
// between them, the same window. The token bucket then grants
// min(checks, floor(tokens)) when tokens >= 1 (each grant subtracts 1
// exactly from a value below 2^53). The window grants checks while the
// estimate, pw + cur with pw = prev × weight, stays below max, cur counting
// up by one per grant: the grants run out at full_at, the least whole count
// whose estimate reaches max. Read straight off, it is ceil(max - pw); the
// two roundings (of max - pw, and of pw + count) are each below 2^-20 for the
// values the columns hold (under 2^33), so full_at is the first of
// ceil(max - pw) - 2 .. + 1 whose estimate, computed as the step computes
// it, reaches max. A count at the INTEGER column's cap stays there, so past
// the cap every check is granted. (A closed form rather than a loop over the
// checks keeps a statement's plan the same for every run length, so the
// server plans it once per connection.)
//
// Every step is a subquery of its own (OFFSET 0 keeps the planner from
// folding it into the next), so a value used several times is computed once
// rather than copied into every expression that uses it.

#define KELTO_RL_TOKEN_COLUMNS "t.tokens, EXTRACT(EPOCH FROM (now() - t.updated_at))::double precision AS elapsed"
#define KELTO_RL_TOKEN_STEPS                                                                                   \
    "LATERAL (SELECT LEAST(CASE WHEN o.tokens IS NULL OR o.tokens = 'NaN' THEN o.max ELSE GREATEST(o.tokens, 0) END " \
    "+ CASE WHEN o.elapsed > 0 AND o.elapsed <> 'NaN' THEN o.elapsed ELSE 0 END * (o.max / o.per), o.max) "   \
    "AS refilled OFFSET 0) AS f, "                                                                             \
    "LATERAL (SELECT CASE WHEN f.refilled >= 1 THEN LEAST(floor(f.refilled), o.checks) ELSE 0 END AS granted " \
    "OFFSET 0) AS g"
#define KELTO_RL_TOKEN_SET "tokens = f.refilled - g.granted, updated_at = GREATEST(r.updated_at, now())"
#define KELTO_RL_TOKEN_RETURNING "o.tokens AS stored_tokens, o.elapsed, r.tokens AS written_tokens"

// sliding_window_index for now (t) and for the stored start: floor(t / P)
// held far inside int64, then moved one window either way when the start it
// gives, computed as the step computes it, lies after t or the next one does
// not.
#define KELTO_RL_WINDOW_COLUMNS                      \
    "t.window_start, t.cur_count, t.prev_count, "    \
    "EXTRACT(EPOCH FROM GREATEST(now(), t.updated_at))::double precision AS now_secs"
#define KELTO_RL_WINDOW_STEPS                                                                                      \
    "LATERAL (SELECT CASE WHEN o.now_secs > 0 AND o.now_secs <> 'NaN' THEN o.now_secs ELSE 0 END AS t, "          \
    "o.window_start IS NOT NULL AND o.window_start NOT IN ('NaN', 'Infinity', '-Infinity') AS known, "            \
    "GREATEST(COALESCE(o.cur_count, 0), 0) AS cur, GREATEST(COALESCE(o.prev_count, 0), 0) AS prev "             \
    "OFFSET 0) AS c, "                                                                                             \
    "LATERAL (SELECT LEAST(GREATEST(floor(c.t / o.per), -4e18), 4e18) AS q, "                                    \
    "LEAST(GREATEST(floor(o.window_start / o.per), -4e18), 4e18) AS sq OFFSET 0) AS f, "                          \
    "LATERAL (SELECT CASE WHEN f.q * o.per > c.t THEN f.q - 1 WHEN (f.q + 1) * o.per <= c.t THEN f.q + 1 "        \
    "ELSE f.q END AS idx, "                                                                                        \
    "CASE WHEN f.sq * o.per > o.window_start THEN f.sq - 1 WHEN (f.sq + 1) * o.per <= o.window_start "            \
    "THEN f.sq + 1 ELSE f.sq END AS stored_idx OFFSET 0) AS i, "                                                  \
    "LATERAL (SELECT i.idx * o.per AS start, "                                                                     \
    "CASE WHEN c.known AND i.stored_idx = i.idx THEN c.cur ELSE 0 END AS cur, "                                   \
    "CASE WHEN NOT c.known THEN 0 WHEN i.stored_idx = i.idx THEN c.prev WHEN i.stored_idx = i.idx - 1 "           \
    "THEN c.cur ELSE 0 END AS prev OFFSET 0) AS w, "                                                               \
    "LATERAL (SELECT w.prev * LEAST(GREATEST((o.per - LEAST(GREATEST(c.t - w.start, 0), o.per)) / o.per, 0), 1) " \
    "AS pw OFFSET 0) AS e, "                                                                                       \
    "LATERAL (SELECT ceil(o.max - e.pw) AS near OFFSET 0) AS h, "                                                 \
    "LATERAL (SELECT CASE WHEN e.pw + GREATEST(h.near - 2, 0) >= o.max THEN GREATEST(h.near - 2, 0) "             \
    "WHEN e.pw + GREATEST(h.near - 1, 0) >= o.max THEN GREATEST(h.near - 1, 0) "                                  \
    "WHEN e.pw + GREATEST(h.near, 0) >= o.max THEN GREATEST(h.near, 0) ELSE h.near + 1 END AS full_at "          \
    "OFFSET 0) AS d, "                                                                                             \
    "LATERAL (SELECT CASE WHEN d.full_at > 2147483647 THEN o.checks "                                             \
    "ELSE LEAST(GREATEST(d.full_at - w.cur, 0), o.checks) END AS granted OFFSET 0) AS g"
#define KELTO_RL_WINDOW_SET                                                                              \
    "window_start = w.start, cur_count = LEAST(w.cur + g.granted, 2147483647), prev_count = w.prev, " \
    "updated_at = GREATEST(r.updated_at, now())"
#define KELTO_RL_WINDOW_RETURNING                                                                    \
    "o.window_start AS stored_start, o.cur_count AS stored_cur, o.prev_count AS stored_prev, "     \
    "o.now_secs, r.window_start AS written_start, r.cur_count AS written_cur, r.prev_count AS written_prev"

#define KELTO_RL_ONE_PAIR(columns, lock)                                                                        \
    "(SELECT 1::bigint AS i, $3::double precision AS max, $4::double precision AS per, $5::bigint AS checks, " \
    "t.bucket, t.subject, " columns " FROM kelto_ratelimit AS t WHERE t.bucket = $1 AND t.subject = $2 "      \
    lock ") AS o"
#define KELTO_RL_PAIRS(columns)                                                                                  \
    "(SELECT k.i, k.max, k.per, k.checks, t.bucket, t.subject, " columns " FROM unnest($1::text[], $2::text[], " \
    "$3::double precision[], $4::double precision[], $5::bigint[]) WITH ORDINALITY "                           \
    "AS k(bucket, subject, max, per, checks, i) "                                                                \
    "JOIN kelto_ratelimit AS t ON t.bucket = k.bucket AND t.subject = k.subject "                               \
    "ORDER BY t.bucket, t.subject FOR UPDATE OF t SKIP LOCKED) AS o"
#define KELTO_RL_STATEMENT(set, source, steps, returning)                                      \
    "UPDATE kelto_ratelimit AS r SET " set " FROM " source ", " steps                         \
    " WHERE r.bucket = o.bucket AND r.subject = o.subject RETURNING o.i, " returning

// A pair decided alone waits for its row; statements decided together pass
// over rows another transaction holds (see decide_together).
#define KELTO_RL_WAIT "FOR UPDATE"
#define KELTO_RL_SKIP "FOR UPDATE SKIP LOCKED"

constexpr const char* kTokenOneWait = KELTO_RL_STATEMENT(
    KELTO_RL_TOKEN_SET, KELTO_RL_ONE_PAIR(KELTO_RL_TOKEN_COLUMNS, KELTO_RL_WAIT), KELTO_RL_TOKEN_STEPS,
    KELTO_RL_TOKEN_RETURNING);
constexpr const char* kTokenOneSkip = KELTO_RL_STATEMENT(
    KELTO_RL_TOKEN_SET, KELTO_RL_ONE_PAIR(KELTO_RL_TOKEN_COLUMNS, KELTO_RL_SKIP), KELTO_RL_TOKEN_STEPS,
    KELTO_RL_TOKEN_RETURNING);
constexpr const char* kTokenMany = KELTO_RL_STATEMENT(KELTO_RL_TOKEN_SET, KELTO_RL_PAIRS(KELTO_RL_TOKEN_COLUMNS),
                                                      KELTO_RL_TOKEN_STEPS, KELTO_RL_TOKEN_RETURNING);
constexpr const char* kWindowOneWait = KELTO_RL_STATEMENT(
    KELTO_RL_WINDOW_SET, KELTO_RL_ONE_PAIR(KELTO_RL_WINDOW_COLUMNS, KELTO_RL_WAIT), KELTO_RL_WINDOW_STEPS,
    KELTO_RL_WINDOW_RETURNING);
constexpr const char* kWindowOneSkip = KELTO_RL_STATEMENT(
    KELTO_RL_WINDOW_SET, KELTO_RL_ONE_PAIR(KELTO_RL_WINDOW_COLUMNS, KELTO_RL_SKIP), KELTO_RL_WINDOW_STEPS,
    KELTO_RL_WINDOW_RETURNING);
constexpr const char* kWindowMany = KELTO_RL_STATEMENT(KELTO_RL_WINDOW_SET, KELTO_RL_PAIRS(KELTO_RL_WINDOW_COLUMNS),
                                                       KELTO_RL_WINDOW_STEPS, KELTO_RL_WINDOW_RETURNING);

#undef KELTO_RL_WAIT
#undef KELTO_RL_SKIP
#undef KELTO_RL_TOKEN_COLUMNS
#undef KELTO_RL_TOKEN_STEPS
#undef KELTO_RL_TOKEN_SET
#undef KELTO_RL_TOKEN_RETURNING
#undef KELTO_RL_WINDOW_COLUMNS
#undef KELTO_RL_WINDOW_STEPS
#undef KELTO_RL_WINDOW_SET
#undef KELTO_RL_WINDOW_RETURNING
#undef KELTO_RL_ONE_PAIR
#undef KELTO_RL_PAIRS
#undef KELTO_RL_STATEMENT

// A pair decided alone makes its row and may wait for one being made or
// changed by another transaction, as its statement will anyway.
constexpr const char* kEnsureRow =
    "INSERT INTO kelto_ratelimit (bucket, subject) VALUES ($1, $2) ON CONFLICT (bucket, subject) DO NOTHING";
// Pairs decided together make only the rows that are not there: a row that is
// there may be held by another transaction, and even DO NOTHING waits for one
// whose change is not committed yet. In the order of the keys, as rows are
// locked: two such inserts of the same new pairs never wait for each other in
// a circle.
constexpr const char* kEnsureMissingRow =
    "INSERT INTO kelto_ratelimit (bucket, subject) SELECT $1, $2 WHERE NOT EXISTS "
    "(SELECT 1 FROM kelto_ratelimit AS t WHERE t.bucket = $1 AND t.subject = $2) "
    "ON CONFLICT (bucket, subject) DO NOTHING RETURNING bucket, subject";
constexpr const char* kEnsureMissingRows =
    "INSERT INTO kelto_ratelimit (bucket, subject) SELECT k.bucket, k.subject FROM unnest($1::text[], $2::text[]) "
    "AS k(bucket, subject) WHERE NOT EXISTS "
    "(SELECT 1 FROM kelto_ratelimit AS t WHERE t.bucket = k.bucket AND t.subject = k.subject) "
    "ORDER BY k.bucket, k.subject ON CONFLICT (bucket, subject) DO NOTHING RETURNING bucket, subject";

// A row deleted (by maintain) each time between its insert and the run is
// not worth waiting out: after this many inserts the check fails.
constexpr int kInsertAttempts = 3;

constexpr std::uint64_t kMaxCount = std::numeric_limits<std::int32_t>::max();

// NULL reads as 0; so does a negative value, which this limiter never writes.
std::uint64_t count_from_column(const std::optional<std::int32_t>& v) noexcept {
    return v && *v > 0 ? static_cast<std::uint64_t>(*v) : 0;
}

// A token-bucket statement's row: the run's place, the state found (tokens,
// seconds since the last check) and the tokens written.
using TokenRow = pg::Columns<std::int64_t, std::optional<double>, double, std::optional<double>>;
// A sliding-window statement's row: the run's place, the state found
// (window start, counts, the clock) and the state written.
using WindowRow = pg::Columns<std::int64_t, std::optional<double>, std::optional<std::int32_t>,
                              std::optional<std::int32_t>, double, std::optional<double>,
                              std::optional<std::int32_t>, std::optional<std::int32_t>>;

ServerRun token_run_from(std::optional<double> stored, double elapsed, std::optional<double> written,
                         const Limit& limit, std::uint32_t checks) {
    auto run = token_bucket_run(stored, limit, elapsed, checks);
    return ServerRun{std::move(run.decisions), written == run.tokens};
}

ServerRun window_run_from(std::optional<double> start, std::optional<std::int32_t> cur,
                          std::optional<std::int32_t> prev, double now_secs, std::optional<double> written_start,
                          std::optional<std::int32_t> written_cur, std::optional<std::int32_t> written_prev,
                          const Limit& limit, std::uint32_t checks) {
    std::optional<SlidingWindowState> state;
    if (start) state = SlidingWindowState{*start, count_from_column(cur), count_from_column(prev)};
    auto run = sliding_window_run(state, limit, now_secs, checks, kMaxCount);
    const SlidingWindowState written{written_start.value_or(-1.0), count_from_column(written_cur),
                                     count_from_column(written_prev)};
    return ServerRun{std::move(run.decisions), written_start && written == run.state};
}

// The run a returned row names by its place `i` (1-based) among `todo`.
Result<std::size_t> run_at(const std::vector<std::size_t>& todo, std::int64_t i) {
    if (i < 1 || static_cast<std::uint64_t>(i) > todo.size())
        return map_db_error(DbFailure::other("a rate-limit run came back with an unknown place"));
    return todo[static_cast<std::size_t>(i - 1)];
}

// The shortest text that reads back as the same double.
void append_number(std::string& out, double v) {
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    (void)ec;  // 32 characters hold any double
    out.append(buf, end);
}

// The parameters of a statement for the runs at `which`: scalars for one
// pair, arrays (in the text form) for several.
pg::Params run_params(const std::vector<PairRun>& runs, const std::vector<std::size_t>& which) {
    if (which.size() == 1) {
        const PairRun& run = runs[which.front()];
        return pg::params(run.stored_bucket, run.key, static_cast<double>(run.limit.max), period_secs(run.limit),
                          pg::Param::int64(run.checks));
    }
    std::vector<std::string> buckets, keys;
    std::string maxes = "{", periods = "{", checks = "{";
    for (std::size_t at : which) {
        const PairRun& run = runs[at];
        buckets.push_back(run.stored_bucket);
        keys.push_back(run.key);
        if (maxes.size() > 1) {
            maxes += ',';
            periods += ',';
            checks += ',';
        }
        maxes += std::to_string(run.limit.max);
        append_number(periods, period_secs(run.limit));
        checks += std::to_string(run.checks);
    }
    return pg::params(pg::text_array_literal(buckets), pg::text_array_literal(keys), maxes + '}', periods + '}',
                      checks + '}');
}

// Creates the rows of the runs at `which` that have none; the runs whose
// rows it created.
asio::awaitable<Result<std::vector<std::size_t>>> ensure_rows(pg::Pool& pool, const std::vector<PairRun>& runs,
                                                              const std::vector<std::size_t>& which) {
    pg::Params params;
    if (which.size() == 1) {
        params = pg::params(runs[which.front()].stored_bucket, runs[which.front()].key);
    } else {
        std::vector<std::string> buckets, keys;
        for (std::size_t at : which) {
            buckets.push_back(runs[at].stored_bucket);
            keys.push_back(runs[at].key);
        }
        params = pg::params(pg::text_array_literal(buckets), pg::text_array_literal(keys));
    }
    auto rows = co_await pool.query(which.size() == 1 ? kEnsureMissingRow : kEnsureMissingRows, std::move(params));
    std::vector<std::size_t> created;
    auto read = pg::Columns<std::string, std::string>::each(
        std::move(rows), [&](const std::string& bucket, const std::string& key) -> Status {
            // A few hundred runs at most, and few rows new at a time.
            auto it = std::find_if(which.begin(), which.end(), [&](std::size_t at) {
                return runs[at].stored_bucket == bucket && runs[at].key == key;
            });
            if (it == which.end()) return map_db_error(DbFailure::other("a rate-limit row came back unasked"));
            created.push_back(*it);
            return ok();
        });
    if (!read) co_return std::move(read).error();
    co_return created;
}

using Outcomes = std::vector<std::optional<Result<ServerRun>>>;

// Runs `sql` for the runs at `which` and sets the outcome of each run whose
// row it found and locked. A failure of the statement or of reading its
// answer is returned; the runs decided before it keep their outcomes.
asio::awaitable<Status> run_statement(pg::Pool& pool, const char* sql, const std::vector<PairRun>& runs,
                                      const std::vector<std::size_t>& which, Outcomes& outcomes) {
    const bool tokens = runs[which.front()].limit.algo == RateLimitAlgo::TokenBucket;
    auto rows = co_await pool.query(sql, run_params(runs, which));
    auto token_row = [&](std::int64_t i, std::optional<double> stored, double elapsed,
                         std::optional<double> written) -> Status {
        auto at = run_at(which, i);
        if (!at) return std::move(at).error();
        const PairRun& run = runs[*at];
        outcomes[*at] = token_run_from(stored, elapsed, written, run.limit, run.checks);
        return ok();
    };
    auto window_row = [&](std::int64_t i, std::optional<double> start, std::optional<std::int32_t> cur,
                          std::optional<std::int32_t> prev, double now_secs, std::optional<double> written_start,
                          std::optional<std::int32_t> written_cur, std::optional<std::int32_t> written_prev) -> Status {
        auto at = run_at(which, i);
        if (!at) return std::move(at).error();
        const PairRun& run = runs[*at];
        outcomes[*at] = window_run_from(start, cur, prev, now_secs, written_start, written_cur, written_prev,
                                        run.limit, run.checks);
        return ok();
    };
    co_return tokens ? TokenRow::each(std::move(rows), token_row) : WindowRow::each(std::move(rows), window_row);
}

std::vector<std::size_t> undecided(const std::vector<std::size_t>& which, const Outcomes& outcomes) {
    std::vector<std::size_t> out;
    for (std::size_t at : which)
        if (!outcomes[at]) out.push_back(at);
    return out;
}

}  // namespace

asio::awaitable<std::vector<std::optional<Result<ServerRun>>>> decide_together(std::shared_ptr<pg::Pool> pool,
                                                                               std::vector<PairRun> runs) {
    Outcomes outcomes(runs.size());
    if (runs.empty()) co_return outcomes;
    const bool tokens = runs.front().limit.algo == RateLimitAlgo::TokenBucket;
    std::vector<std::size_t> todo(runs.size());
    for (std::size_t i = 0; i < todo.size(); ++i) todo[i] = i;

    auto fail_rest = [&](const Error& error) {
        for (std::size_t at : todo)
            if (!outcomes[at]) outcomes[at] = error;
    };
    // A pair missing from the first statement has no row yet, or its row is
    // held elsewhere. The rows that were not there are made and the second
    // statement finds them; the others are held (or made meanwhile by
    // another process, which holds them then), as is one the second
    // statement misses.
    for (int pass = 0; pass < 2; ++pass) {
        const bool one = todo.size() == 1;
        const char* sql = tokens ? (one ? kTokenOneSkip : kTokenMany) : (one ? kWindowOneSkip : kWindowMany);
        Status read = co_await run_statement(*pool, sql, runs, todo, outcomes);
        if (!read) {
            fail_rest(read.error());
            break;
        }
        todo = undecided(todo, outcomes);
        if (todo.empty() || pass == 1) break;
        auto made = co_await ensure_rows(*pool, runs, todo);
        if (!made) {
            fail_rest(made.error());
            break;
        }
        if (made->empty()) break;
        todo = std::move(*made);
    }
    co_return outcomes;
}

asio::awaitable<Result<ServerRun>> decide_alone(std::shared_ptr<pg::Pool> pool, PairRun run) {
    const char* sql = run.limit.algo == RateLimitAlgo::TokenBucket ? kTokenOneWait : kWindowOneWait;
    std::vector<PairRun> runs(1, std::move(run));
    const std::vector<std::size_t> which(1, 0);
    Outcomes outcome(1);
    // Only a pair's first check finds no row: it makes one and runs again.
    for (int inserted = 0;; ++inserted) {
        Status read = co_await run_statement(*pool, sql, runs, which, outcome);
        if (!read) co_return read.error();
        if (outcome.front()) co_return std::move(*outcome.front());
        if (inserted == kInsertAttempts)
            co_return map_db_error(DbFailure::other("a rate-limit row vanished before its run"));
        pg::Params params = pg::params(runs.front().stored_bucket, runs.front().key);
        Status made = pg::done(co_await pool->query(kEnsureRow, std::move(params)));
        if (!made) co_return made.error();
    }
}

asio::awaitable<std::vector<Result<ServerRun>>> decide_on_server(std::shared_ptr<pg::Pool> pool,
                                                                 std::vector<PairRun> runs) {
    auto together = co_await decide_together(pool, runs);
    std::vector<Result<ServerRun>> out;
    out.reserve(runs.size());
    for (std::size_t i = 0; i < runs.size(); ++i) {
        if (together[i]) out.push_back(std::move(*together[i]));
        else out.push_back(co_await decide_alone(pool, std::move(runs[i])));
    }
    co_return out;
}

}  // namespace kelto
