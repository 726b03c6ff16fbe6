/*
 * Implements PostgresKv, where each public operation wraps its _impl in kObserver.run with one or
 * two span fields, and each _impl validates with the kv rules before any database work. The key is
 * then prefixed with the namespace, and one statement goes through the pool. Gets go through the
 * GetBatcher and increments through the IncrCombiner, both built on the same pool. Every read and
 * write filters rows on expiry against the server's now(), so an expired row acts as absent until
 * maintain deletes it with kSweep.
 */
#include "kv/postgres_kv.hpp"

#include <unordered_map>
#include <vector>

#include "common/db_error.hpp"
#include "common/keys.hpp"
#include "kv/incr_combiner.hpp"
#include "kv/kv_rules.hpp"
#include "obs/observe.hpp"
#include "pg/get_batcher.hpp"
#include "pg/params.hpp"
#include "pg/pool.hpp"
#include "pg/row_reader.hpp"

namespace kelto {
namespace {

constexpr std::string_view kTarget = "keltolib::kv::postgres";
constexpr std::string_view kKeyHash = "kv.key_hash";

// A row counts only if it has no expiry or its expiry is still ahead of the server clock; expired
// rows stay in the table, and every statement below treats them as missing.
#define KELTO_KV_LIVE "(expires_at IS NULL OR expires_at > now())"
// A NULL $3 stores no expiry; otherwise the expiry is now() plus $3 seconds. For example, 90 gives
// now() + 90 s. The double precision cast gives the NULL sent by ttl_param a type.
#define KELTO_KV_EXPIRY "CASE WHEN $3::double precision IS NULL THEN NULL ELSE now() + make_interval(secs => $3) END"

constexpr const char* kGet = "SELECT value FROM kelto_kv WHERE key = $1 AND " KELTO_KV_LIVE;
constexpr const char* kMget = "SELECT key, value FROM kelto_kv WHERE key = ANY($1) AND " KELTO_KV_LIVE;
constexpr const char* kUpsert =
    "INSERT INTO kelto_kv (key, value, expires_at) VALUES ($1, $2, " KELTO_KV_EXPIRY
    ") ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value, expires_at = EXCLUDED.expires_at";
// On a key conflict the row is overwritten only when it has expired, so a live row blocks the
// write. RETURNING yields a row only for an insert or the takeover of an expired row, and no row
// means false.
constexpr const char* kSetIfNotExists =
    "INSERT INTO kelto_kv (key, value, expires_at) VALUES ($1, $2, " KELTO_KV_EXPIRY
    ") ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value, expires_at = EXCLUDED.expires_at WHERE "
    "kelto_kv.expires_at IS NOT NULL AND kelto_kv.expires_at <= now() RETURNING key";
// Only a live row is updated; an absent or expired key yields no row and so false.
constexpr const char* kSetIfExists = "UPDATE kelto_kv SET value = $2, expires_at = " KELTO_KV_EXPIRY
                                     " WHERE key = $1 AND " KELTO_KV_LIVE " RETURNING key";
// An expired row is not deleted here and reports false; it is left for the sweep.
constexpr const char* kDelete = "DELETE FROM kelto_kv WHERE key = $1 AND " KELTO_KV_LIVE " RETURNING key";
constexpr const char* kExists = "SELECT EXISTS (SELECT 1 FROM kelto_kv WHERE key = $1 AND " KELTO_KV_LIVE ") AS hit";
constexpr const char* kExpire = "UPDATE kelto_kv SET expires_at = now() + make_interval(secs => $2) WHERE key = $1 "
                                "AND " KELTO_KV_LIVE " RETURNING key";
// Expecting no value succeeds only by inserting the key or taking over an expired row, and the
// result never carries an expiry.
constexpr const char* kCasAbsent =
    "INSERT INTO kelto_kv (key, value, expires_at) VALUES ($1, $2, NULL) ON CONFLICT (key) DO UPDATE SET value = "
    "EXCLUDED.value, expires_at = NULL WHERE kelto_kv.expires_at IS NOT NULL AND kelto_kv.expires_at <= now() "
    "RETURNING key";
// Succeeds only when the live row's bytes equal $3; the new value is written with expires_at set
// to NULL.
constexpr const char* kCasPresent = "UPDATE kelto_kv SET value = $2, expires_at = NULL WHERE key = $1 AND value = $3 "
                                    "AND " KELTO_KV_LIVE " RETURNING key";
// Rows come back in key order with at most LIMIT keys. kScanAfter continues strictly after $2,
// which is a stored key that still carries the namespace prefix.
constexpr const char* kScan =
    "SELECT key FROM kelto_kv WHERE key LIKE $1 ESCAPE '\\' AND " KELTO_KV_LIVE " ORDER BY key LIMIT $2";
constexpr const char* kScanAfter = "SELECT key FROM kelto_kv WHERE key LIKE $1 ESCAPE '\\' AND " KELTO_KV_LIVE
                                   " AND key > $2 ORDER BY key LIMIT $3";
// Passes over the rows another statement holds: a write of the key (which
// may make it live again), or another process's sweep, whose plan may take
// the rows in another order; waiting for each other's rows, two sweeps could
// each wait for the other. The next sweep takes what this one passed over.
constexpr const char* kSweep =
    "DELETE FROM kelto_kv k USING (SELECT key FROM kelto_kv WHERE expires_at IS NOT NULL AND expires_at <= now() "
    "FOR UPDATE SKIP LOCKED) AS expired WHERE k.key = expired.key";

#undef KELTO_KV_LIVE
#undef KELTO_KV_EXPIRY

constexpr obs::Observer kObserver(kTarget, Primitive::Kv);

// A ttl becomes the whole seconds sent to the server, or NULL for none.
Result<std::optional<double>> ttl_param(const std::optional<Duration>& ttl) {
    // No ttl becomes a NULL parameter, which KELTO_KV_EXPIRY turns into no expiry.
    if (!ttl) return std::optional<double>{};
    auto secs = kv::ttl_seconds(*ttl);
    // A ttl the kv rules reject fails the call before any statement is sent.
    if (!secs) return secs.error();
    return std::optional<double>(static_cast<double>(*secs));
}

}  // namespace

// Both combiners share the pool with direct queries. The batcher is handed the single-key and
// many-key read statements.
PostgresKv::PostgresKv(std::string ns, std::shared_ptr<pg::Pool> pool)
    : ns_(std::move(ns)),
      pool_(std::move(pool)),
      incrs_(std::make_shared<IncrCombiner>(pool_)),
      gets_(std::make_shared<pg::GetBatcher>(pool_, kGet, kMget)) {}

// pg::done reduces the statement's outcome to a Status, so a failure from the sweep comes back as
// the error.
asio::awaitable<Status> PostgresKv::maintain() { co_return pg::done(co_await pool_->execute(kSweep)); }

// --- get -------------------------------------------------------------------

asio::awaitable<Result<std::optional<Bytes>>> PostgresKv::get(std::string key) {
    // The span field hashes key while the arguments are evaluated, before the lambda runs and
    // moves key into get_impl.
    co_return co_await kObserver.run("get", {kKeyHash, obs::hashed(key)},
                                     [&](const obs::Span&) { return get_impl(std::move(key)); });
}

asio::awaitable<Result<std::optional<Bytes>>> PostgresKv::get_impl(std::string key) {
    if (auto bad = kv::check_key(ns_, key)) co_return *bad;
    co_return co_await gets_->get(namespaced_key(ns_, key));
}

// Without a coroutine of the caller's: a get that waits for the next
// statement costs its caller no runtime thread at all, and the statement
// hands every outcome on from the thread that read it.
std::optional<asio::awaitable<void>> PostgresKv::get_then(std::string key, SinkPtr<std::optional<Bytes>> sink) {
    const obs::Field fields[] = {{kKeyHash, obs::hashed(key)}};
    // Wrapping the sink makes every outcome, including a validation error, pass through the
    // observer.
    auto observed = kObserver.sink("get", fields, std::move(sink));
    if (auto bad = kv::check_key(ns_, key)) {
        // A bad key is delivered at once and nullopt is returned, so the caller has nothing to run
        // or await.
        observed->deliver(*bad);
        return std::nullopt;
    }
    // Whatever the batcher returns, an awaitable or nullopt, is handed straight back to the
    // caller.
    return gets_->get_then(namespaced_key(ns_, key), std::move(observed));
}

// --- mget ------------------------------------------------------------------

asio::awaitable<Result<std::vector<std::optional<Bytes>>>> PostgresKv::mget(std::vector<std::string> keys) {
    co_return co_await kObserver.run("mget", {"kv.keys", static_cast<std::uint64_t>(keys.size())},
                                     [&](const obs::Span&) { return mget_impl(std::move(keys)); });
}

asio::awaitable<Result<std::vector<std::optional<Bytes>>>> PostgresKv::mget_impl(std::vector<std::string> keys) {
    // An empty request returns an empty result without checking keys or touching the database.
    if (keys.empty()) co_return std::vector<std::optional<Bytes>>{};
    if (auto bad = kv::check_keys(ns_, keys)) co_return *bad;
    std::vector<std::string> stored;
    stored.reserve(keys.size());
    for (const auto& k : keys) stored.push_back(namespaced_key(ns_, k));
    // The whole key list goes as one text-array parameter, which ANY($1) matches in a single
    // statement.
    pg::Params params{pg::text_array_literal(stored)};
    std::unordered_map<std::string, Bytes> found;
    auto read = pg::each<std::string, pg::Bytea>(co_await pool_->query(kMget, std::move(params)),
                                                 [&](std::string k, Bytes v) { found.emplace(std::move(k), std::move(v)); });
    if (!read) co_return std::move(read).error();
    std::vector<std::optional<Bytes>> out;
    out.reserve(stored.size());
    // Rows arrive in any order and only for live keys, so results are rebuilt in request order
    // from the stored keys. For example, a request of [a, b, a] with only a live gives [value,
    // nullopt, value].
    for (const auto& k : stored) {
        auto it = found.find(k);
        out.push_back(it == found.end() ? std::nullopt : std::optional<Bytes>(it->second));
    }
    co_return out;
}

// --- set -------------------------------------------------------------------

asio::awaitable<Result<bool>> PostgresKv::set(std::string key, Bytes value, std::optional<Duration> ttl,
                                              KvSetMode mode) {
    co_return co_await kObserver.run(
        "set", {kKeyHash, obs::hashed(key)}, {"kv.value_bytes", static_cast<std::uint64_t>(value.size())},
        [&](const obs::Span&) { return set_impl(std::move(key), std::move(value), ttl, mode); });
}

asio::awaitable<Result<bool>> PostgresKv::set_impl(std::string key, Bytes value, std::optional<Duration> ttl,
                                                   KvSetMode mode) {
    if (auto bad = kv::check_key(ns_, key)) co_return *bad;
    if (auto bad = kv::check_value(value)) co_return *bad;
    auto secs = ttl_param(ttl);
    if (!secs) co_return secs.error();
    pg::Params params{namespaced_key(ns_, key), pg::Param::bytes(std::move(value)), *secs};
    // Upsert is chosen for any mode other than IfNotExists and IfExists.
    const char* sql = mode == KvSetMode::IfNotExists ? kSetIfNotExists : mode == KvSetMode::IfExists ? kSetIfExists : kUpsert;
    auto rows = co_await pool_->query(sql, std::move(params));
    // The upsert statement has no RETURNING clause, so a successful query is itself the proof of
    // the write. The other modes count returned rows.
    if (mode == KvSetMode::Upsert && rows) co_return true;  // an upsert always writes
    // any_row is true when the statement returned at least one row, and it passes a query error
    // on.
    co_return pg::any_row(std::move(rows));
}

// --- delete, exists --------------------------------------------------------

asio::awaitable<Result<bool>> PostgresKv::del(std::string key) {
    co_return co_await kObserver.run("delete", {kKeyHash, obs::hashed(key)},
                                     [&](const obs::Span&) { return del_impl(std::move(key)); });
}

asio::awaitable<Result<bool>> PostgresKv::del_impl(std::string key) {
    if (auto bad = kv::check_key(ns_, key)) co_return *bad;
    pg::Params params{namespaced_key(ns_, key)};
    co_return pg::any_row(co_await pool_->query(kDelete, std::move(params)));
}

asio::awaitable<Result<bool>> PostgresKv::exists(std::string key) {
    co_return co_await kObserver.run("exists", {kKeyHash, obs::hashed(key)},
                                     [&](const obs::Span&) { return exists_impl(std::move(key)); });
}

asio::awaitable<Result<bool>> PostgresKv::exists_impl(std::string key) {
    if (auto bad = kv::check_key(ns_, key)) co_return *bad;
    pg::Params params{namespaced_key(ns_, key)};
    co_return pg::one<bool>(co_await pool_->query(kExists, std::move(params)));
}

// --- incr ------------------------------------------------------------------

asio::awaitable<Result<std::int64_t>> PostgresKv::incr(std::string key, std::int64_t by) {
    co_return co_await kObserver.run("incr", {kKeyHash, obs::hashed(key)},
                                     [&](const obs::Span&) { return incr_impl(std::move(key), by); });
}

asio::awaitable<Result<std::int64_t>> PostgresKv::incr_impl(std::string key, std::int64_t by) {
    if (auto bad = kv::check_key(ns_, key)) co_return *bad;
    // Before it can join a combined increment: it fails its own call only.
    if (auto bad = check_sendable_text(key)) co_return *bad;
    co_return co_await incrs_->incr(namespaced_key(ns_, key), by);
}

// --- expire, cas -----------------------------------------------------------

asio::awaitable<Result<bool>> PostgresKv::expire(std::string key, Duration ttl) {
    co_return co_await kObserver.run("expire", {kKeyHash, obs::hashed(key)},
                                     [&](const obs::Span&) { return expire_impl(std::move(key), ttl); });
}

asio::awaitable<Result<bool>> PostgresKv::expire_impl(std::string key, Duration ttl) {
    if (auto bad = kv::check_key(ns_, key)) co_return *bad;
    // Unlike set, expire always has a ttl, converted by the same rule as ttl_param. It also adds
    // an expiry to a live key that had none.
    auto secs = kv::ttl_seconds(ttl);
    if (!secs) co_return secs.error();
    // Parameter $1 is the stored key and $2 is the seconds.
    pg::Params params{namespaced_key(ns_, key), static_cast<double>(*secs)};
    co_return pg::any_row(co_await pool_->query(kExpire, std::move(params)));
}

asio::awaitable<Result<bool>> PostgresKv::cas(std::string key, std::optional<Bytes> old_value, Bytes new_value) {
    co_return co_await kObserver.run("cas", {kKeyHash, obs::hashed(key)}, [&](const obs::Span&) {
        return cas_impl(std::move(key), std::move(old_value), std::move(new_value));
    });
}

asio::awaitable<Result<bool>> PostgresKv::cas_impl(std::string key, std::optional<Bytes> old_value, Bytes new_value) {
    if (auto bad = kv::check_key(ns_, key)) co_return *bad;
    if (auto bad = kv::check_value(new_value)) co_return *bad;
    pg::Params params{namespaced_key(ns_, key), pg::Param::bytes(std::move(new_value))};
    // With no expected value, only the key and the new bytes are sent, as $1 and $2.
    if (!old_value) co_return pg::any_row(co_await pool_->query(kCasAbsent, std::move(params)));
    // The expected bytes become $3 for the comparison in kCasPresent.
    params.push_back(pg::Param::bytes(std::move(*old_value)));
    co_return pg::any_row(co_await pool_->query(kCasPresent, std::move(params)));
}

// --- scan ------------------------------------------------------------------

asio::awaitable<Result<ScanPage>> PostgresKv::scan(std::string prefix, std::optional<std::string> cursor,
                                                   std::uint32_t limit) {
    co_return co_await kObserver.run("scan", [&](const obs::Span&) {
        return scan_impl(std::move(prefix), std::move(cursor), limit);
    });
}

asio::awaitable<Result<ScanPage>> PostgresKv::scan_impl(std::string prefix, std::optional<std::string> cursor,
                                                        std::uint32_t limit) {
    // The clamped limit is both the row cap and the test for a full page below.
    const std::uint32_t clamped = kv::clamp_scan_limit(limit);
    std::string pattern = kv::like_prefix_pattern(namespaced_key(ns_, prefix));
    pg::Params params{std::move(pattern)};
    // Pattern, cursor and limit fill $1, $2 and $3. Without a cursor the limit becomes $2, as
    // kScan expects.
    if (cursor) params.emplace_back(*cursor);
    params.push_back(pg::Param::int64(clamped));
    ScanPage page;
    std::string last;
    auto read = pg::each<std::string>(co_await pool_->query(cursor ? kScanAfter : kScan, std::move(params)),
                                      [&](std::string k) {
                                          // Callers see keys with the namespace stripped, while
                                          // last keeps the stored form, because the cursor is
                                          // compared against stored keys.
                                          page.keys.push_back(kv::strip_key(ns_, k));
                                          last = std::move(k);
                                      });
    if (!read) co_return std::move(read).error();
    // A cursor is set only when the page came back full. For example, if the limit clamps to 100,
    // then 100 rows give a cursor at the 100th stored key and 40 rows give none. A full page that
    // ends exactly at the last match is followed by one empty page.
    if (page.keys.size() == clamped) page.cursor = std::move(last);
    co_return page;
}

}  // namespace kelto
