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

// A statement decides the runs of pairs that have a row nobody else holds,
// and of pairs that have no row yet, in one go. The first part reads the
// rows in a subquery that locks them (FOR UPDATE, so that it reads what the
// check before it wrote), passing over the rows other transactions hold
// (SKIP LOCKED), works out each new state from what it read, writes it and
// returns what it read beside what it wrote. The second part inserts the
// rows of the pairs that have none, with the state their checks leave, as a
// first check finds them: no state yet, no time gone by. Each run is
// returned with `i`, its place in the request, the state found and the
// state written; a pair whose row is held (or was made by another
// transaction meanwhile) is not returned at all. So the statement does not
// queue for a row lock (but in the one case below), and a pair's first
// check costs one statement. Both parts read the rows at the statement's
// one snapshot: a row there goes to the first part, a row not there to the
// second, never both.
//
// The runs come as $1 buckets, $2 subjects, $3 maxes, $4 periods P in
// seconds and $5 numbers of checks: scalars for one pair, arrays for
// several (KELTO_RL_ONE, KELTO_RL_MANY). Rows are locked, and new rows
// inserted, in the order of their keys, so that two statements over the
// same pairs never wait for each other in a circle: an insert waits for
// another transaction's insert of the same key to end, and SKIP LOCKED
// itself waits in one case, a row updated at that very instant, whose newer
// version the server locks too, waiting for whoever holds it.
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
#define KELTO_RL_TOKEN_FRESH "NULL::double precision AS tokens, 0::double precision AS elapsed"
#define KELTO_RL_TOKEN_STEPS                                                                                   \
    "LATERAL (SELECT LEAST(CASE WHEN o.tokens IS NULL OR o.tokens = 'NaN' THEN o.max ELSE GREATEST(o.tokens, 0) END " \
    "+ CASE WHEN o.elapsed > 0 AND o.elapsed <> 'NaN' THEN o.elapsed ELSE 0 END * (o.max / o.per), o.max) "   \
    "AS refilled OFFSET 0) AS f, "                                                                             \
    "LATERAL (SELECT CASE WHEN f.refilled >= 1 THEN LEAST(floor(f.refilled), o.checks) ELSE 0 END AS granted " \
    "OFFSET 0) AS g"
#define KELTO_RL_TOKEN_SET "tokens = f.refilled - g.granted, updated_at = GREATEST(r.updated_at, now())"
#define KELTO_RL_TOKEN_INSERT "tokens, updated_at) SELECT o.bucket, o.subject, f.refilled - g.granted, now()"
#define KELTO_RL_TOKEN_RETURNING "o.tokens AS stored_tokens, o.elapsed, r.tokens AS written_tokens"
#define KELTO_RL_TOKEN_WRITTEN "r.tokens"
#define KELTO_RL_TOKEN_NEW "NULL::double precision, 0::double precision, n.tokens"

// sliding_window_index for now (t) and for the stored start: floor(t / P)
// held far inside int64, then moved one window either way when the start it
// gives, computed as the step computes it, lies after t or the next one does
// not.
#define KELTO_RL_WINDOW_COLUMNS                      \
    "t.window_start, t.cur_count, t.prev_count, "    \
    "EXTRACT(EPOCH FROM GREATEST(now(), t.updated_at))::double precision AS now_secs"
#define KELTO_RL_WINDOW_FRESH                                                                      \
    "NULL::double precision AS window_start, NULL::integer AS cur_count, NULL::integer AS prev_count, " \
    "EXTRACT(EPOCH FROM now())::double precision AS now_secs"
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
#define KELTO_RL_WINDOW_INSERT                                                                     \
    "window_start, cur_count, prev_count, updated_at) SELECT o.bucket, o.subject, w.start, "      \
    "LEAST(w.cur + g.granted, 2147483647), w.prev, now()"
#define KELTO_RL_WINDOW_RETURNING                                                                    \
    "o.window_start AS stored_start, o.cur_count AS stored_cur, o.prev_count AS stored_prev, "     \
    "o.now_secs, r.window_start AS written_start, r.cur_count AS written_cur, r.prev_count AS written_prev"
#define KELTO_RL_WINDOW_WRITTEN "r.window_start, r.cur_count, r.prev_count"
#define KELTO_RL_WINDOW_NEW                                                                               \
    "NULL::double precision, NULL::integer, NULL::integer, EXTRACT(EPOCH FROM now())::double precision, " \
    "n.window_start, n.cur_count, n.prev_count"

// One pair: the parameters stand in the lookups themselves, the updated
// row's included, so that each is a probe of the primary key whatever the
// planner believes of the table's size (a plan made while the table looked
// small, or held few live rows on many pages, otherwise scans it, or walks
// it whole with a lookup for each of its rows). The update alone is also a
// statement of its own, for pairs known to have a row.
#define KELTO_RL_ONE_UPDATE(columns, steps, set, returning)                                                     \
    "UPDATE kelto_ratelimit AS r SET " set " FROM (SELECT 1::bigint AS i, $3::double precision AS max, "        \
    "$4::double precision AS per, $5::bigint AS checks, t.bucket, t.subject, " columns                          \
    " FROM kelto_ratelimit AS t WHERE t.bucket = $1 AND t.subject = $2 FOR UPDATE SKIP LOCKED) AS o, " steps    \
    " WHERE r.bucket = $1 AND r.subject = $2 AND r.bucket = o.bucket AND r.subject = o.subject "               \
    "RETURNING o.i, " returning
#define KELTO_RL_ONE(columns, fresh, steps, set, insert, returning, written, fresh_row)                          \
    "WITH u AS (" KELTO_RL_ONE_UPDATE(columns, steps, set, returning) "), "                                      \
    "n AS (INSERT INTO kelto_ratelimit AS r (bucket, subject, " insert " FROM (SELECT 1::bigint AS i, "           \
    "$3::double precision AS max, $4::double precision AS per, $5::bigint AS checks, $1::text AS bucket, "      \
    "$2::text AS subject, " fresh " WHERE NOT EXISTS (SELECT 1 FROM kelto_ratelimit AS t WHERE t.bucket = $1 "  \
    "AND t.subject = $2)) AS o, " steps " ON CONFLICT (bucket, subject) DO NOTHING RETURNING " written ") "       \
    "SELECT * FROM u UNION ALL SELECT 1::bigint, " fresh_row " FROM n"
// Several pairs: each row is looked up by a subquery of its own (a locking
// one, or a scalar one, neither of which the planner folds into a join),
// the rows locked are kept apart (o), and the rows updated are only those
// whose keys the arrays hold: each lookup is a probe of the primary key, as
// above, and no plan walks the table.
#define KELTO_RL_MANY_LOCKED(columns)                                                                            \
    "k AS MATERIALIZED (SELECT k.i, k.bucket, k.subject, k.max, k.per, k.checks FROM unnest($1::text[], "        \
    "$2::text[], $3::double precision[], $4::double precision[], $5::bigint[]) WITH ORDINALITY "                \
    "AS k(bucket, subject, max, per, checks, i)), "                                                              \
    "o AS MATERIALIZED (SELECT k.i, k.max, k.per, k.checks, l.* FROM (SELECT * FROM k ORDER BY k.bucket, "    \
    "k.subject) AS k, LATERAL (SELECT t.bucket, t.subject, "                                                     \
    columns " FROM kelto_ratelimit AS t WHERE t.bucket = k.bucket AND t.subject = k.subject "                   \
    "FOR UPDATE SKIP LOCKED) AS l)"
#define KELTO_RL_MANY_UPDATE_LOCKED(steps, set, returning)                                                       \
    "UPDATE kelto_ratelimit AS r SET " set " FROM o, " steps " WHERE r.bucket = ANY ($1::text[]) "              \
    "AND r.subject = ANY ($2::text[]) AND r.bucket = o.bucket AND r.subject = o.subject "                       \
    "RETURNING o.i, " returning
#define KELTO_RL_MANY_UPDATE(columns, steps, set, returning)                                                     \
    "WITH " KELTO_RL_MANY_LOCKED(columns) " " KELTO_RL_MANY_UPDATE_LOCKED(steps, set, returning)
#define KELTO_RL_MANY(columns, fresh, steps, set, insert, returning, written, fresh_row)                          \
    "WITH " KELTO_RL_MANY_LOCKED(columns) ", "                                                                   \
    "u AS (" KELTO_RL_MANY_UPDATE_LOCKED(steps, set, returning) "), "                                            \
    "n AS (INSERT INTO kelto_ratelimit AS r (bucket, subject, " insert " FROM (SELECT k.i, k.max, k.per, "      \
    "k.checks, k.bucket, k.subject, " fresh " FROM k WHERE (SELECT true FROM kelto_ratelimit AS t "             \
    "WHERE t.bucket = k.bucket AND t.subject = k.subject) IS NULL ORDER BY k.bucket, k.subject) AS o, " steps    \
    " ON CONFLICT (bucket, subject) DO NOTHING RETURNING r.bucket, r.subject, " written ") "                     \
    "SELECT * FROM u UNION ALL SELECT k.i, " fresh_row " FROM n JOIN k ON k.bucket = n.bucket AND k.subject = n.subject"

#define KELTO_RL_TOKEN(shape)                                                                                   \
    shape(KELTO_RL_TOKEN_COLUMNS, KELTO_RL_TOKEN_FRESH, KELTO_RL_TOKEN_STEPS, KELTO_RL_TOKEN_SET,              \
          KELTO_RL_TOKEN_INSERT, KELTO_RL_TOKEN_RETURNING, KELTO_RL_TOKEN_WRITTEN, KELTO_RL_TOKEN_NEW)
#define KELTO_RL_WINDOW(shape)                                                                                   \
    shape(KELTO_RL_WINDOW_COLUMNS, KELTO_RL_WINDOW_FRESH, KELTO_RL_WINDOW_STEPS, KELTO_RL_WINDOW_SET,          \
          KELTO_RL_WINDOW_INSERT, KELTO_RL_WINDOW_RETURNING, KELTO_RL_WINDOW_WRITTEN, KELTO_RL_WINDOW_NEW)

constexpr const char* kTokenOne = KELTO_RL_TOKEN(KELTO_RL_ONE);
constexpr const char* kTokenMany = KELTO_RL_TOKEN(KELTO_RL_MANY);
constexpr const char* kWindowOne = KELTO_RL_WINDOW(KELTO_RL_ONE);
constexpr const char* kWindowMany = KELTO_RL_WINDOW(KELTO_RL_MANY);
constexpr const char* kTokenOneUpdate =
    KELTO_RL_ONE_UPDATE(KELTO_RL_TOKEN_COLUMNS, KELTO_RL_TOKEN_STEPS, KELTO_RL_TOKEN_SET, KELTO_RL_TOKEN_RETURNING);
constexpr const char* kTokenManyUpdate =
    KELTO_RL_MANY_UPDATE(KELTO_RL_TOKEN_COLUMNS, KELTO_RL_TOKEN_STEPS, KELTO_RL_TOKEN_SET, KELTO_RL_TOKEN_RETURNING);
constexpr const char* kWindowOneUpdate = KELTO_RL_ONE_UPDATE(KELTO_RL_WINDOW_COLUMNS, KELTO_RL_WINDOW_STEPS,
                                                             KELTO_RL_WINDOW_SET, KELTO_RL_WINDOW_RETURNING);
constexpr const char* kWindowManyUpdate = KELTO_RL_MANY_UPDATE(KELTO_RL_WINDOW_COLUMNS, KELTO_RL_WINDOW_STEPS,
                                                               KELTO_RL_WINDOW_SET, KELTO_RL_WINDOW_RETURNING);

#undef KELTO_RL_TOKEN_COLUMNS
#undef KELTO_RL_TOKEN_FRESH
#undef KELTO_RL_TOKEN_STEPS
#undef KELTO_RL_TOKEN_SET
#undef KELTO_RL_TOKEN_INSERT
#undef KELTO_RL_TOKEN_RETURNING
#undef KELTO_RL_TOKEN_WRITTEN
#undef KELTO_RL_TOKEN_NEW
#undef KELTO_RL_WINDOW_COLUMNS
#undef KELTO_RL_WINDOW_FRESH
#undef KELTO_RL_WINDOW_STEPS
#undef KELTO_RL_WINDOW_SET
#undef KELTO_RL_WINDOW_INSERT
#undef KELTO_RL_WINDOW_RETURNING
#undef KELTO_RL_WINDOW_WRITTEN
#undef KELTO_RL_WINDOW_NEW
#undef KELTO_RL_ONE_UPDATE
#undef KELTO_RL_ONE
#undef KELTO_RL_MANY_LOCKED
#undef KELTO_RL_MANY_UPDATE_LOCKED
#undef KELTO_RL_MANY_UPDATE
#undef KELTO_RL_MANY
#undef KELTO_RL_TOKEN
#undef KELTO_RL_WINDOW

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

// The run a returned row names by its place `i` (1-based) among `runs` of them.
Result<std::size_t> run_at(std::size_t runs, std::int64_t i) {
    if (i < 1 || static_cast<std::uint64_t>(i) > runs)
        return map_db_error(DbFailure::other("a rate-limit run came back with an unknown place"));
    return static_cast<std::size_t>(i - 1);
}

// The shortest text that reads back as the same double.
void append_number(std::string& out, double v) {
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    (void)ec;  // 32 characters hold any double
    out.append(buf, end);
}

// The parameters of a statement for `runs`: scalars for one pair, arrays
// (in the text form) for several.
pg::Params run_params(const std::vector<PairRun>& runs) {
    if (runs.size() == 1) {
        const PairRun& run = runs.front();
        return pg::params(run.stored_bucket, run.key, static_cast<double>(run.limit.max), period_secs(run.limit),
                          pg::Param::int64(run.checks));
    }
    std::vector<std::string> buckets, keys;
    std::string maxes = "{", periods = "{", checks = "{";
    for (const PairRun& run : runs) {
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

using Outcomes = std::vector<std::optional<Result<ServerRun>>>;

// The update alone, or the update beside the insert of missing rows.
enum class Form { update, update_or_insert };

const char* statement_for(bool tokens, bool one, Form form) {
    if (form == Form::update)
        return tokens ? (one ? kTokenOneUpdate : kTokenManyUpdate) : (one ? kWindowOneUpdate : kWindowManyUpdate);
    return tokens ? (one ? kTokenOne : kTokenMany) : (one ? kWindowOne : kWindowMany);
}

// Runs the statement for `runs` and sets the outcome of each run it
// decided. A failure of the statement or of reading its answer is returned;
// the runs decided before it keep their outcomes.
asio::awaitable<Status> run_statement(pg::Pool& pool, const std::vector<PairRun>& runs, Form form,
                                      Outcomes& outcomes) {
    const bool tokens = runs.front().limit.algo == RateLimitAlgo::TokenBucket;
    auto rows = co_await pool.query(statement_for(tokens, runs.size() == 1, form), run_params(runs));
    // Rows this statement made: a run found no state. The limiter's table
    // grows by them, and the pool renews plans as it doubles.
    std::uint64_t made = 0;
    auto token_row = [&](std::int64_t i, std::optional<double> stored, double elapsed,
                         std::optional<double> written) -> Status {
        auto at = run_at(runs.size(), i);
        if (!at) return std::move(at).error();
        if (!stored) ++made;
        const PairRun& run = runs[*at];
        outcomes[*at] = token_run_from(stored, elapsed, written, run.limit, run.checks);
        return ok();
    };
    auto window_row = [&](std::int64_t i, std::optional<double> start, std::optional<std::int32_t> cur,
                          std::optional<std::int32_t> prev, double now_secs, std::optional<double> written_start,
                          std::optional<std::int32_t> written_cur, std::optional<std::int32_t> written_prev) -> Status {
        auto at = run_at(runs.size(), i);
        if (!at) return std::move(at).error();
        if (!start) ++made;
        const PairRun& run = runs[*at];
        outcomes[*at] = window_run_from(start, cur, prev, now_secs, written_start, written_cur, written_prev,
                                        run.limit, run.checks);
        return ok();
    };
    Status read = tokens ? TokenRow::each(std::move(rows), token_row) : WindowRow::each(std::move(rows), window_row);
    pool.note_rows_added(made);
    co_return read;
}

}  // namespace

asio::awaitable<std::vector<std::optional<Result<ServerRun>>>> decide_together(std::shared_ptr<pg::Pool> pool,
                                                                               std::vector<PairRun> runs) {
    Outcomes outcomes(runs.size());
    if (runs.empty()) co_return outcomes;
    // The update alone costs the server about a tenth less than beside the
    // insert; a pair it passes over is held, or its row is gone (purged,
    // deleted), which only the insert's probe tells apart. So those go on
    // at once to the statement that can also insert: a row gone is made
    // again in this call rather than waited for as a held one.
    const bool known = std::all_of(runs.begin(), runs.end(), [](const PairRun& run) { return run.known; });
    Status read = co_await run_statement(*pool, runs, known ? Form::update : Form::update_or_insert, outcomes);
    if (read && known) {
        std::vector<PairRun> rest;
        std::vector<std::size_t> places;
        for (std::size_t i = 0; i < runs.size(); ++i) {
            if (outcomes[i]) continue;
            rest.push_back(std::move(runs[i]));
            places.push_back(i);
        }
        if (rest.empty()) co_return outcomes;
        Outcomes again(rest.size());
        read = co_await run_statement(*pool, rest, Form::update_or_insert, again);
        for (std::size_t j = 0; j < rest.size(); ++j) outcomes[places[j]] = std::move(again[j]);
    }
    if (!read) {
        for (auto& outcome : outcomes)
            if (!outcome) outcome = read.error();
    }
    co_return outcomes;
}

}  // namespace kelto
