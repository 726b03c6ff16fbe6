#include "kv/postgres_kv.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <mutex>
#include <unordered_map>
#include <vector>

#include "common/db_error.hpp"
#include "common/keys.hpp"
#include "kv/get_batcher.hpp"
#include "kv/kv_rules.hpp"
#include "obs/observe.hpp"
#include "pg/pool.hpp"
#include "pg/row_reader.hpp"
#include "runtime/runtime.hpp"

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

}  // namespace

namespace {

// One waiting caller's part of a combined increment.
struct IncrShare {
    IncrShare(std::int64_t amount, const asio::any_io_executor& ex) : by(amount), done(ex, 1) {}
    const std::int64_t by;
    std::optional<Result<std::int64_t>> outcome;  // guarded by IncrCounters::mutex; set before `done` fires
    asio::experimental::concurrent_channel<void(asio::error_code, int)> done;  // (asio 1.22 cannot build a channel of void(error_code) alone)
};

}  // namespace

// Keys with an increment on the server, each with the calls that arrived
// since, in arrival order: they go together in the next statement.
struct IncrCounters {
    std::mutex mutex;
    std::unordered_map<std::string, std::vector<std::shared_ptr<IncrShare>>> busy;
};

PostgresKv::PostgresKv(std::string ns, std::shared_ptr<pg::Pool> pool)
    : ns_(std::move(ns)),
      pool_(std::move(pool)),
      counters_(std::make_shared<IncrCounters>()),
      gets_(std::make_shared<GetBatcher>(pool_, kGet, kMget)) {}

asio::awaitable<Status> PostgresKv::maintain() { co_return pg::done(co_await pool_->execute(kSweep)); }

// --- get -------------------------------------------------------------------

asio::awaitable<Result<std::optional<Bytes>>> PostgresKv::get(std::string key) {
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
    auto observed = kObserver.sink("get", fields, std::move(sink));
    if (auto bad = kv::check_key(ns_, key)) {
        observed->deliver(*bad);
        return std::nullopt;
    }
    return gets_->get_then(namespaced_key(ns_, key), std::move(observed));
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
    std::unordered_map<std::string, Bytes> found;
    auto read = pg::each<std::string, pg::Bytea>(co_await pool_->query(kMget, std::move(params)),
                                                 [&](std::string k, Bytes v) { found.emplace(std::move(k), std::move(v)); });
    if (!read) co_return std::move(read).error();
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

namespace {

// One increment statement; the server's verdict on the stored text decides the error.
asio::awaitable<Result<std::int64_t>> increment(std::shared_ptr<pg::Pool> pool, std::string nkey, std::int64_t by) {
    pg::Params params{std::move(nkey), pg::Param::int64(by)};
    auto rows = co_await pool->query(kIncr, std::move(params));
    if (!rows && rows.error().kind == DbFailure::Kind::Server && rows.error().sqlstate) {
        const std::string& state = *rows.error().sqlstate;
        if (state == "22P02" || state == "22021") co_return kv::not_an_integer();
        if (state == "22003") co_return kv::counter_overflow();
    }
    co_return pg::one<std::int64_t>(std::move(rows));
}

void deliver(const std::shared_ptr<IncrShare>& share, Result<std::int64_t> outcome, std::mutex& mutex) {
    {
        std::lock_guard lock(mutex);
        share->outcome.emplace(std::move(outcome));
    }
    share->done.try_send(asio::error_code{}, 0);
}

// Runs the increments that queued up behind a key's statement, all of one
// batch in one statement, until none are left. It runs on the shared runtime,
// apart from every caller, so one caller's cancellation never cuts short the
// statement that carries the others' increments.
asio::awaitable<void> combine(std::shared_ptr<pg::Pool> pool, std::shared_ptr<IncrCounters> counters,
                              std::string nkey);

// Ends a key's run of increments: the calls that queued up meanwhile get a
// combined statement of their own, or the key is no longer busy. Runs on
// every way out of the caller's statement, cancellation included.
class IncrBatonPass {
public:
    IncrBatonPass(std::shared_ptr<pg::Pool> pool, std::shared_ptr<IncrCounters> counters, std::string nkey)
        : pool_(std::move(pool)), counters_(std::move(counters)), nkey_(std::move(nkey)) {}
    IncrBatonPass(const IncrBatonPass&) = delete;
    IncrBatonPass& operator=(const IncrBatonPass&) = delete;
    ~IncrBatonPass() { pass(pool_, counters_, nkey_); }

    static void pass(const std::shared_ptr<pg::Pool>& pool, const std::shared_ptr<IncrCounters>& counters,
                     const std::string& nkey) noexcept {
        {
            std::lock_guard lock(counters->mutex);
            auto it = counters->busy.find(nkey);
            if (it == counters->busy.end()) return;
            if (it->second.empty()) {
                counters->busy.erase(it);
                return;
            }
        }
        try {
            asio::co_spawn(Runtime::shared().executor(), combine(pool, counters, nkey), asio::detached);
        } catch (...) {
            // Nothing can run them: fail every waiting call rather than strand it.
            std::vector<std::shared_ptr<IncrShare>> stranded;
            {
                std::lock_guard lock(counters->mutex);
                auto it = counters->busy.find(nkey);
                if (it == counters->busy.end()) return;
                stranded = std::move(it->second);
                counters->busy.erase(it);
            }
            for (auto& share : stranded)
                deliver(share, Error::unavailable("could not schedule the increment"), counters->mutex);
        }
    }

private:
    std::shared_ptr<pg::Pool> pool_;
    std::shared_ptr<IncrCounters> counters_;
    std::string nkey_;
};

asio::awaitable<void> combine(std::shared_ptr<pg::Pool> pool, std::shared_ptr<IncrCounters> counters,
                              std::string nkey) {
    for (;;) {
        // A batch is the longest run of waiting calls of one direction
        // (all amounts >= 0, or all <= 0) whose sum fits in an i64; the rest
        // wait for the next statement. One direction keeps every running
        // total between the old value and the new one, so each call's own
        // value fits whenever the server accepts the sum.
        std::vector<std::shared_ptr<IncrShare>> batch;
        std::int64_t sum = 0;
        {
            std::lock_guard lock(counters->mutex);
            auto it = counters->busy.find(nkey);
            if (it == counters->busy.end()) co_return;
            auto& waiting = it->second;
            if (waiting.empty()) {
                counters->busy.erase(it);
                co_return;
            }
            const bool up = waiting.front()->by >= 0;
            std::size_t n = 1;
            sum = waiting.front()->by;
            for (; n < waiting.size(); ++n) {
                std::int64_t by = waiting[n]->by, next = 0;
                if ((up ? by < 0 : by > 0) || __builtin_add_overflow(sum, by, &next)) break;
                sum = next;
            }
            batch.assign(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(n));
            waiting.erase(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(n));
        }
        auto got = co_await increment(pool, nkey, sum);
        if (got) {
            // The value each call would have seen, run one after another in arrival order.
            std::int64_t running = *got - sum;
            for (auto& share : batch) {
                running += share->by;
                deliver(share, running, counters->mutex);
            }
        } else if (batch.size() > 1 && got.error().kind() == Error::Kind::Limit) {
            // The sum overflowed where some of the calls alone may not:
            // nothing was applied, so each runs on its own, in order.
            for (auto& share : batch) deliver(share, co_await increment(pool, nkey, share->by), counters->mutex);
        } else {
            for (auto& share : batch) deliver(share, got.error(), counters->mutex);
        }
    }
}

}  // namespace

asio::awaitable<Result<std::int64_t>> PostgresKv::incr_impl(std::string key, std::int64_t by) {
    if (auto bad = kv::check_key(ns_, key)) co_return *bad;
    // Before it can join a combined increment (see get_batcher.cpp).
    if (auto bad = check_sendable_text(key)) co_return *bad;
    std::string nkey = namespaced_key(ns_, key);
    auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<IncrShare> share;
    {
        std::lock_guard lock(counters_->mutex);
        auto [it, first] = counters_->busy.try_emplace(nkey);
        if (!first) {
            share = std::make_shared<IncrShare>(by, ex);
            it->second.push_back(share);
        }
    }
    if (!share) {
        // Nothing of this key on the server: run at once, as the only call.
        IncrBatonPass baton(pool_, counters_, nkey);
        co_return co_await increment(pool_, std::move(nkey), by);
    }
    if (auto cs = co_await asio::this_coro::cancellation_state; cs.cancelled() != asio::cancellation_type::none) {
        std::lock_guard lock(counters_->mutex);
        if (auto it = counters_->busy.find(nkey); it != counters_->busy.end()) std::erase(it->second, share);
        co_return Error::cancelled();
    }

    auto [ec, unused] = co_await share->done.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    (void)ec;  // cancelled or not, an outcome that arrived counts
    (void)unused;
    std::optional<Result<std::int64_t>> outcome;
    {
        std::lock_guard lock(counters_->mutex);
        outcome = std::move(share->outcome);
        if (!outcome) {
            // Cancelled: withdraw the increment unless its statement is already out.
            auto it = counters_->busy.find(nkey);
            if (it != counters_->busy.end()) std::erase(it->second, share);
        }
    }
    if (outcome) co_return std::move(*outcome);
    co_return Error::cancelled();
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
    if (!old_value) co_return pg::any_row(co_await pool_->query(kCasAbsent, std::move(params)));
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
    const std::uint32_t clamped = kv::clamp_scan_limit(limit);
    std::string pattern = kv::like_prefix_pattern(namespaced_key(ns_, prefix));
    pg::Params params{std::move(pattern)};
    if (cursor) params.emplace_back(*cursor);
    params.push_back(pg::Param::int64(clamped));
    ScanPage page;
    std::string last;
    auto read = pg::each<std::string>(co_await pool_->query(cursor ? kScanAfter : kScan, std::move(params)),
                                      [&](std::string k) {
                                          page.keys.push_back(kv::strip_key(ns_, k));
                                          last = std::move(k);
                                      });
    if (!read) co_return std::move(read).error();
    if (page.keys.size() == clamped) page.cursor = std::move(last);
    co_return page;
}

}  // namespace kelto
