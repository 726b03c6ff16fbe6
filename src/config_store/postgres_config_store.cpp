/*
 * Runs configuration reads and writes against two tables through a pooled connection, with one
 * ReadCache per table in front. Each public operation except flag runs its _impl inside
 * kObserver.run with a span carrying the hashed key; flag only traces. Every _impl checks the key
 * first. Where it goes to the database, it takes a cache ticket before sending its statement and
 * returns on a database failure without touching the cache. Otherwise it awaits the test hook and
 * updates the cache with that ticket, so a write that finished during the query stops a stale
 * fill. Cache keys are the caller's keys; database keys are namespaced.
 */
#include "config_store/postgres_config_store.hpp"

#include <utility>

#include "common/keys.hpp"
#include "config_store/config_rules.hpp"
#include "obs/observe.hpp"
#include "pg/pool.hpp"
#include "pg/row_reader.hpp"

namespace kelto {
namespace {

constexpr std::string_view kTarget = "keltolib::config_store::postgres";
constexpr std::string_view kKeyHash = "config.key_hash";
constexpr std::string_view kSource = "config.source";
constexpr std::string_view kFlagResult = "flag.result";
constexpr std::string_view kFlagReason = "flag.reason";

constexpr const char* kSelectValue = "SELECT value FROM kelto_config WHERE key = $1";
constexpr const char* kUpsertValue =
    "INSERT INTO kelto_config (key, value) VALUES ($1, $2) ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value";
constexpr const char* kDeleteValue = "DELETE FROM kelto_config WHERE key = $1";
constexpr const char* kSelectRule = "SELECT rule FROM kelto_flags WHERE key = $1";
constexpr const char* kUpsertRule =
    "INSERT INTO kelto_flags (key, rule) VALUES ($1, $2) ON CONFLICT (key) DO UPDATE SET rule = EXCLUDED.rule";
constexpr const char* kDeleteRule = "DELETE FROM kelto_flags WHERE key = $1";

constexpr obs::Observer kObserver(kTarget, Primitive::Config);

}  // namespace

PostgresConfigStore::PostgresConfigStore(std::shared_ptr<pg::Pool> pool, std::string ns,
                                         PostgresConfigStoreOptions options)
    : ns_(std::move(ns)),
      pool_(std::move(pool)),
      options_(std::move(options)) {
    if (!options_.env) options_.env = config_rules::process_environment();
}

asio::awaitable<void> PostgresConfigStore::before_cache_update(CacheFillPoint point, std::string key) {
    // Without a hook this returns at once; with one, another coroutine can run before the cache is
    // updated.
    if (options_.before_cache_update) co_await options_.before_cache_update(point, std::move(key));
}

// --- get_raw ---------------------------------------------------------------

asio::awaitable<Result<std::optional<std::string>>> PostgresConfigStore::get_raw(std::string key) {
    // config.source is part of the span's declared shape; nothing fills it.
    co_return co_await kObserver.run("get_raw", {kKeyHash, obs::hashed(key)}, kSource,
                                     [&](const obs::Span&) { return get_raw_impl(std::move(key)); });
}

asio::awaitable<Result<std::optional<std::string>>> PostgresConfigStore::get_raw_impl(std::string key) {
    if (auto bad = config_rules::check_key(key)) co_return *bad;
    // Overrides are answered before the cache and are never stored in it.
    if (auto value = config_rules::env_override(key, options_.env)) co_return value;
    if (auto hit = values_.lookup(key, options_.clock())) {
        // A cached null is a remembered absence: the key is answered as unset without a query.
        if (!hit->value) co_return std::optional<std::string>{};
        co_return std::optional<std::string>(*hit->value);
    }
    // Taken before the query so fill can tell whether a write to this key completed meanwhile.
    const auto ticket = values_.begin();
    pg::Params params{namespaced_key(ns_, key)};
    // The outer result carries a database failure, the inner optional a missing row.
    auto value = pg::first<std::string>(co_await pool_->query(kSelectValue, std::move(params)));
    if (!value) co_return std::move(value).error();
    co_await before_cache_update(CacheFillPoint::ValueRead, key);
    // A missing row is cached as null, so repeated reads of an unset key stop querying for up to
    // 30 seconds; fill may decline after an overlapping write, but the database answer is still
    // returned.
    values_.fill(key, *value ? std::make_shared<const std::string>(**value) : nullptr, ticket, options_.clock());
    co_return value;
}

// --- set_raw ---------------------------------------------------------------

asio::awaitable<Status> PostgresConfigStore::set_raw(std::string key, std::string value) {
    co_return co_await kObserver.run("set_raw", {kKeyHash, obs::hashed(key)},
                                     {"config.value_bytes", static_cast<std::uint64_t>(value.size())},
                                     [&](const obs::Span&) { return set_raw_impl(std::move(key), std::move(value)); });
}

asio::awaitable<Status> PostgresConfigStore::set_raw_impl(std::string key, std::string value) {
    if (auto bad = config_rules::check_key(key)) co_return *bad;
    if (auto bad = config_rules::check_value(value)) co_return *bad;
    // Copied before value is moved into the parameters; it becomes the cached answer once the
    // upsert succeeds.
    auto cached = std::make_shared<const std::string>(value);
    const auto ticket = values_.begin();
    pg::Params params{namespaced_key(ns_, key), std::move(value)};
    if (auto st = pg::done(co_await pool_->query(kUpsertValue, std::move(params))); !st) co_return st;
    co_await before_cache_update(CacheFillPoint::ValueWrite, key);
    // write, not fill: it bumps the generation so reads begun earlier cannot overwrite this value,
    // and it leaves a marker if another write overlapped.
    values_.write(key, std::move(cached), ticket, options_.clock());
    co_return ok();
}

// --- flag ------------------------------------------------------------------

asio::awaitable<bool> PostgresConfigStore::flag(std::string key, bool default_value,
                                                std::optional<std::string> targeting_key) {
    // No outcome, no metrics: a flag check has no failure to report.
    const obs::Field fields[] = {{kKeyHash, obs::hashed(key)}, kFlagResult, kFlagReason};
    obs::Span span = kObserver.trace("flag", fields);
    // A cache hit evaluates the shared rule in place; a cached null means no rule and gives the
    // default.
    if (auto hit = flags_.lookup(key, options_.clock()))
        co_return evaluate_flag_rule(key, hit->value.get(), default_value, targeting_key);
    auto rule = co_await load_rule(key);
    // A failed query or an undecodable row falls back to the default; nothing is surfaced to the
    // caller.
    if (!rule) co_return default_value;
    co_return evaluate_flag_rule(key, rule->get(), default_value, targeting_key);
}

asio::awaitable<std::optional<std::shared_ptr<const FlagRule>>> PostgresConfigStore::load_rule(std::string key) {
    const auto ticket = flags_.begin();
    pg::Params params{namespaced_key(ns_, key)};
    auto json = pg::first<pg::Json>(co_await pool_->query(kSelectRule, std::move(params)));
    if (!json) co_return std::nullopt;
    std::shared_ptr<const FlagRule> rule;
    // A null json means no row; it is cached as null like an unset value.
    if (*json) {
        auto decoded = decode_flag_rule_json(**json);
        // Not cached: a row nobody can read is asked for again on every call.
        if (!decoded) co_return std::nullopt;
        rule = std::make_shared<const FlagRule>(std::move(*decoded));
    }
    co_await before_cache_update(CacheFillPoint::FlagRead, key);
    flags_.fill(key, rule, ticket, options_.clock());
    co_return rule;
}

// --- set_flag --------------------------------------------------------------

asio::awaitable<Status> PostgresConfigStore::set_flag(std::string key, FlagRule rule) {
    co_return co_await kObserver.run("set_flag", {kKeyHash, obs::hashed(key)}, [&](const obs::Span&) {
        return set_flag_impl(std::move(key), std::move(rule));
    });
}

asio::awaitable<Status> PostgresConfigStore::set_flag_impl(std::string key, FlagRule rule) {
    if (auto bad = config_rules::check_key(key)) co_return *bad;
    // Validation and encoding both run before the ticket and the query, so a refused rule never
    // reaches the database or the cache.
    if (auto checked = validate_flag_rule(rule); !checked) co_return std::move(checked).error();
    auto json = encode_flag_rule_json(rule);
    if (!json) co_return std::move(json).error();
    auto cached = std::make_shared<const FlagRule>(std::move(rule));
    const auto ticket = flags_.begin();
    // Sent as a JSON parameter, the same text decode_flag_rule_json reads back in load_rule.
    pg::Params params{namespaced_key(ns_, key), pg::Param::json(std::move(*json))};
    if (auto st = pg::done(co_await pool_->query(kUpsertRule, std::move(params))); !st) co_return st;
    co_await before_cache_update(CacheFillPoint::FlagWrite, key);
    flags_.write(key, std::move(cached), ticket, options_.clock());
    co_return ok();
}

// --- delete_raw, delete_flag -----------------------------------------------

asio::awaitable<Result<bool>> PostgresConfigStore::delete_raw(std::string key) {
    co_return co_await kObserver.run("delete_raw", {kKeyHash, obs::hashed(key)},
                                     [&](const obs::Span&) { return delete_raw_impl(std::move(key)); });
}

asio::awaitable<Result<bool>> PostgresConfigStore::delete_raw_impl(std::string key) {
    if (auto bad = config_rules::check_key(key)) co_return *bad;
    const auto ticket = values_.begin();
    pg::Params params{namespaced_key(ns_, key)};
    auto deleted = pg::affected(co_await pool_->query(kDeleteValue, std::move(params)));
    if (!deleted) co_return std::move(deleted).error();
    co_await before_cache_update(CacheFillPoint::ValueWrite, key);
    // A delete caches null even when no row existed, so the next read answers absent without a
    // query; the return is whether a row was removed.
    values_.write(key, nullptr, ticket, options_.clock());
    co_return *deleted > 0;
}

asio::awaitable<Result<bool>> PostgresConfigStore::delete_flag(std::string key) {
    co_return co_await kObserver.run("delete_flag", {kKeyHash, obs::hashed(key)},
                                     [&](const obs::Span&) { return delete_flag_impl(std::move(key)); });
}

asio::awaitable<Result<bool>> PostgresConfigStore::delete_flag_impl(std::string key) {
    if (auto bad = config_rules::check_key(key)) co_return *bad;
    const auto ticket = flags_.begin();
    pg::Params params{namespaced_key(ns_, key)};
    auto deleted = pg::affected(co_await pool_->query(kDeleteRule, std::move(params)));
    if (!deleted) co_return std::move(deleted).error();
    co_await before_cache_update(CacheFillPoint::FlagWrite, key);
    // As for values: the absence is cached through write, which bumps the generation.
    flags_.write(key, nullptr, ticket, options_.clock());
    co_return *deleted > 0;
}

}  // namespace kelto
