#include "kv/postgres_kv.hpp"

#include <unordered_map>

#include "common/db_error.hpp"
#include "common/keys.hpp"
#include "kv/kv_rules.hpp"
#include "obs/observe.hpp"
#include "pg/pool.hpp"

namespace kelto {
namespace {

constexpr std::string_view kTarget = "keltolib::kv::postgres";
constexpr std::string_view kKeyHash = "kv.key_hash";

#define KELTO_KV_LIVE "(expires_at IS NULL OR expires_at > now())"
#define KELTO_KV_EXPIRY "CASE WHEN $3::double precision IS NULL THEN NULL ELSE now() + make_interval(secs => $3) END"

constexpr const char* kGet = "SELECT value FROM kelto_kv WHERE key = $1 AND " KELTO_KV_LIVE;
constexpr const char* kMget = "SELECT key, value FROM kelto_kv WHERE key = ANY($1) AND " KELTO_KV_LIVE;
constexpr const char* kUpsert =
    "INSERT INTO kelto_kv (key, value, expires_at) VALUES ($1, $2, " KELTO_KV_EXPIRY
    ") ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value, expires_at = EXCLUDED.expires_at";
constexpr const char* kSetIfNotExists =
    "INSERT INTO kelto_kv (key, value, expires_at) VALUES ($1, $2, " KELTO_KV_EXPIRY
    ") ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value, expires_at = EXCLUDED.expires_at WHERE "
    "kelto_kv.expires_at IS NOT NULL AND kelto_kv.expires_at <= now() RETURNING key";
constexpr const char* kSetIfExists = "UPDATE kelto_kv SET value = $2, expires_at = " KELTO_KV_EXPIRY
                                     " WHERE key = $1 AND " KELTO_KV_LIVE " RETURNING key";
constexpr const char* kDelete = "DELETE FROM kelto_kv WHERE key = $1 AND " KELTO_KV_LIVE " RETURNING key";
constexpr const char* kExists = "SELECT EXISTS (SELECT 1 FROM kelto_kv WHERE key = $1 AND " KELTO_KV_LIVE ") AS hit";
constexpr const char* kIncr =
    "INSERT INTO kelto_kv (key, value, expires_at) VALUES ($1, convert_to(($2::int8)::text, 'UTF8'), NULL) "
    "ON CONFLICT (key) DO UPDATE SET "
    "value = convert_to((CASE WHEN kelto_kv.expires_at IS NOT NULL AND kelto_kv.expires_at <= now() THEN $2::int8 "
    "ELSE convert_from(kelto_kv.value, 'UTF8')::bigint + $2::int8 END)::text, 'UTF8'), "
    "expires_at = CASE WHEN kelto_kv.expires_at IS NOT NULL AND kelto_kv.expires_at <= now() THEN NULL "
    "ELSE kelto_kv.expires_at END "
    "RETURNING convert_from(value, 'UTF8')::bigint AS value";
constexpr const char* kExpire = "UPDATE kelto_kv SET expires_at = now() + make_interval(secs => $2) WHERE key = $1 "
                                "AND " KELTO_KV_LIVE " RETURNING key";
constexpr const char* kCasAbsent =
    "INSERT INTO kelto_kv (key, value, expires_at) VALUES ($1, $2, NULL) ON CONFLICT (key) DO UPDATE SET value = "
    "EXCLUDED.value, expires_at = NULL WHERE kelto_kv.expires_at IS NOT NULL AND kelto_kv.expires_at <= now() "
    "RETURNING key";
constexpr const char* kCasPresent = "UPDATE kelto_kv SET value = $2, expires_at = NULL WHERE key = $1 AND value = $3 "
                                    "AND " KELTO_KV_LIVE " RETURNING key";
constexpr const char* kScan =
    "SELECT key FROM kelto_kv WHERE key LIKE $1 ESCAPE '\\' AND " KELTO_KV_LIVE " ORDER BY key LIMIT $2";
constexpr const char* kScanAfter = "SELECT key FROM kelto_kv WHERE key LIKE $1 ESCAPE '\\' AND " KELTO_KV_LIVE
                                   " AND key > $2 ORDER BY key LIMIT $3";
constexpr const char* kSweep = "DELETE FROM kelto_kv WHERE expires_at IS NOT NULL AND expires_at <= now()";

#undef KELTO_KV_LIVE
#undef KELTO_KV_EXPIRY

constexpr obs::Observer kObserver(kTarget, Primitive::Kv);

// A ttl becomes the whole seconds sent to the server, or NULL for none.
Result<std::optional<double>> ttl_param(const std::optional<Duration>& ttl) {
    if (!ttl) return std::optional<double>{};
    auto secs = kv::ttl_seconds(*ttl);
    if (!secs) return secs.error();
    return std::optional<double>(static_cast<double>(*secs));
}

// Text arrays go over the wire in PostgreSQL's text form: quoted and escaped.
std::string text_array_literal(const std::vector<std::string>& items) {
    std::string out = "{";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out.push_back(',');
        out.push_back('"');
        for (char c : items[i]) {
            if (c == '"' || c == '\\') out.push_back('\\');
            out.push_back(c);
        }
        out.push_back('"');
    }
    out.push_back('}');
    return out;
}

Result<bool> returned_a_row(pg::DbResult<pg::Rows> rows) {
    if (!rows) return map_db_error(std::move(rows).error());
    return !rows->empty();
}

}  // namespace

PostgresKv::PostgresKv(std::string ns, std::shared_ptr<pg::Pool> pool) : ns_(std::move(ns)), pool_(std::move(pool)) {}

asio::awaitable<Status> PostgresKv::maintain() {
    auto done = co_await pool_->execute(kSweep);
    if (!done) co_return map_db_error(std::move(done).error());
    co_return ok();
}

// --- get -------------------------------------------------------------------

asio::awaitable<Result<std::optional<Bytes>>> PostgresKv::get(std::string key) {
    co_return co_await kObserver.run("get", {kKeyHash, obs::hashed(key)},
                                     [&](const obs::Span&) { return get_impl(std::move(key)); });
}

asio::awaitable<Result<std::optional<Bytes>>> PostgresKv::get_impl(std::string key) {
    if (auto bad = kv::check_key(ns_, key)) co_return *bad;
    pg::Params params{namespaced_key(ns_, key)};
    auto rows = co_await pool_->query(kGet, std::move(params));
    if (!rows) co_return map_db_error(std::move(rows).error());
    auto row = pg::first_row(*rows);
    if (!row) co_return std::optional<Bytes>{};
    auto value = pg::row_get_bytea(*row, "value");
    if (!value) co_return map_db_error(std::move(value).error());
    co_return std::optional<Bytes>(std::move(*value));
}

// --- mget ------------------------------------------------------------------

asio::awaitable<Result<std::vector<std::optional<Bytes>>>> PostgresKv::mget(std::vector<std::string> keys) {
    co_return co_await kObserver.run("mget", {"kv.keys", static_cast<std::uint64_t>(keys.size())},
                                     [&](const obs::Span&) { return mget_impl(std::move(keys)); });
}

asio::awaitable<Result<std::vector<std::optional<Bytes>>>> PostgresKv::mget_impl(std::vector<std::string> keys) {
    if (keys.empty()) co_return std::vector<std::optional<Bytes>>{};
    if (auto bad = kv::check_keys(ns_, keys)) co_return *bad;
    std::vector<std::string> stored;
    stored.reserve(keys.size());
    for (const auto& k : keys) stored.push_back(namespaced_key(ns_, k));
    pg::Params params{text_array_literal(stored)};
    auto rows = co_await pool_->query(kMget, std::move(params));
    if (!rows) co_return map_db_error(std::move(rows).error());
    std::unordered_map<std::string, Bytes> found;
    for (auto row : *rows) {
        auto k = pg::row_get_text(row, "key");
        if (!k) co_return map_db_error(std::move(k).error());
        auto v = pg::row_get_bytea(row, "value");
        if (!v) co_return map_db_error(std::move(v).error());
        found.emplace(std::move(*k), std::move(*v));
    }
    std::vector<std::optional<Bytes>> out;
    out.reserve(stored.size());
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
    const char* sql = mode == KvSetMode::IfNotExists ? kSetIfNotExists : mode == KvSetMode::IfExists ? kSetIfExists : kUpsert;
    auto rows = co_await pool_->query(sql, std::move(params));
    if (mode == KvSetMode::Upsert && rows) co_return true;  // an upsert always writes
    co_return returned_a_row(std::move(rows));
}

// --- delete, exists --------------------------------------------------------

asio::awaitable<Result<bool>> PostgresKv::del(std::string key) {
    co_return co_await kObserver.run("delete", {kKeyHash, obs::hashed(key)},
                                     [&](const obs::Span&) { return del_impl(std::move(key)); });
}

asio::awaitable<Result<bool>> PostgresKv::del_impl(std::string key) {
    if (auto bad = kv::check_key(ns_, key)) co_return *bad;
    pg::Params params{namespaced_key(ns_, key)};
    co_return returned_a_row(co_await pool_->query(kDelete, std::move(params)));
}

asio::awaitable<Result<bool>> PostgresKv::exists(std::string key) {
    co_return co_await kObserver.run("exists", {kKeyHash, obs::hashed(key)},
                                     [&](const obs::Span&) { return exists_impl(std::move(key)); });
}

asio::awaitable<Result<bool>> PostgresKv::exists_impl(std::string key) {
    if (auto bad = kv::check_key(ns_, key)) co_return *bad;
    pg::Params params{namespaced_key(ns_, key)};
    auto rows = co_await pool_->query(kExists, std::move(params));
    if (!rows) co_return map_db_error(std::move(rows).error());
    auto row = pg::single_row(*rows);
    if (!row) co_return map_db_error(std::move(row).error());
    auto hit = pg::row_get_bool(*row, "hit");
    if (!hit) co_return map_db_error(std::move(hit).error());
    co_return *hit;
}

// --- incr ------------------------------------------------------------------

asio::awaitable<Result<std::int64_t>> PostgresKv::incr(std::string key, std::int64_t by) {
    co_return co_await kObserver.run("incr", {kKeyHash, obs::hashed(key)},
                                     [&](const obs::Span&) { return incr_impl(std::move(key), by); });
}

asio::awaitable<Result<std::int64_t>> PostgresKv::incr_impl(std::string key, std::int64_t by) {
    if (auto bad = kv::check_key(ns_, key)) co_return *bad;
    pg::Params params{namespaced_key(ns_, key), pg::Param::int64(by)};
    auto rows = co_await pool_->query(kIncr, std::move(params));
    if (!rows) {
        // The server reads the stored text; its verdict decides the error.
        const auto& f = rows.error();
        if (f.kind == DbFailure::Kind::Server && f.sqlstate) {
            if (*f.sqlstate == "22P02" || *f.sqlstate == "22021") co_return kv::not_an_integer();
            if (*f.sqlstate == "22003") co_return kv::counter_overflow();
        }
        co_return map_db_error(std::move(rows).error());
    }
    auto row = pg::single_row(*rows);
    if (!row) co_return map_db_error(std::move(row).error());
    auto value = pg::row_get_int64(*row, "value");
    if (!value) co_return map_db_error(std::move(value).error());
    co_return *value;
}

// --- expire, cas -----------------------------------------------------------

asio::awaitable<Result<bool>> PostgresKv::expire(std::string key, Duration ttl) {
    co_return co_await kObserver.run("expire", {kKeyHash, obs::hashed(key)},
                                     [&](const obs::Span&) { return expire_impl(std::move(key), ttl); });
}

asio::awaitable<Result<bool>> PostgresKv::expire_impl(std::string key, Duration ttl) {
    if (auto bad = kv::check_key(ns_, key)) co_return *bad;
    auto secs = kv::ttl_seconds(ttl);
    if (!secs) co_return secs.error();
    pg::Params params{namespaced_key(ns_, key), static_cast<double>(*secs)};
    co_return returned_a_row(co_await pool_->query(kExpire, std::move(params)));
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
    if (!old_value) co_return returned_a_row(co_await pool_->query(kCasAbsent, std::move(params)));
    params.push_back(pg::Param::bytes(std::move(*old_value)));
    co_return returned_a_row(co_await pool_->query(kCasPresent, std::move(params)));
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
    const std::uint32_t clamped = kv::clamp_scan_limit(limit);
    std::string pattern = kv::like_prefix_pattern(namespaced_key(ns_, prefix));
    pg::Params params{std::move(pattern)};
    if (cursor) params.emplace_back(*cursor);
    params.push_back(pg::Param::int64(clamped));
    auto rows = co_await pool_->query(cursor ? kScanAfter : kScan, std::move(params));
    if (!rows) co_return map_db_error(std::move(rows).error());
    ScanPage page;
    std::string last;
    for (auto row : *rows) {
        auto k = pg::row_get_text(row, "key");
        if (!k) co_return map_db_error(std::move(k).error());
        page.keys.push_back(kv::strip_key(ns_, *k));
        last = std::move(*k);
    }
    if (page.keys.size() == clamped) page.cursor = std::move(last);
    co_return page;
}

}  // namespace kelto
