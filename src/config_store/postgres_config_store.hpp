// The durable configuration store: values in kelto_config, flag rules in
// kelto_flags, shared by every process on the database. Two process-local
// read caches (values, rules) answer repeated reads for up to 30 seconds:
// writes through this store refresh them at once, writes elsewhere show once
// the cached entry is 30 whole seconds old.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "config/env_source.hpp"
#include "config_store/config_store.hpp"
#include "config_store/read_cache.hpp"

namespace kelto {

namespace pg {
class Pool;
}

// The point at which an operation that has its database answer is about to
// update a cache. Tests use it to let another operation run in between.
enum class CacheFillPoint { ValueRead, ValueWrite, FlagRead, FlagWrite };

struct PostgresConfigStoreOptions {
    using Instant = std::chrono::steady_clock::time_point;
    // Must be monotonic; the cache ages entries by it.
    std::function<Instant()> clock = [] { return std::chrono::steady_clock::now(); };
    // Where environment overrides come from.
    EnvLookup env;  // empty: the process environment
    // Tests only: awaited after the statement succeeded, before the cache is touched.
    std::function<asio::awaitable<void>(CacheFillPoint, std::string key)> before_cache_update;
};

// Every statement runs alone on a pooled connection. Database failures map
// through map_db_error (Unavailable "database temporarily unavailable" or
// Backend "database error") and leave the caches as they were; `flag` turns
// every failure into its default. Thread-safe.
class PostgresConfigStore final : public ConfigStore {
public:
    using Instant = PostgresConfigStoreOptions::Instant;

    // No I/O; never fails.
    PostgresConfigStore(std::shared_ptr<pg::Pool> pool, std::string ns, PostgresConfigStoreOptions options = {});

    std::string_view provider() const noexcept override { return "postgres"; }
    bool durable() const noexcept override { return true; }
    std::string_view caveats() const noexcept override { return "none"; }

    asio::awaitable<Result<std::optional<std::string>>> get_raw(std::string key) override;
    asio::awaitable<Status> set_raw(std::string key, std::string value) override;
    asio::awaitable<bool> flag(std::string key, bool default_value,
                               std::optional<std::string> targeting_key) override;
    asio::awaitable<Status> set_flag(std::string key, FlagRule rule) override;
    asio::awaitable<Result<bool>> delete_raw(std::string key) override;
    asio::awaitable<Result<bool>> delete_flag(std::string key) override;

    // Entries held by each cache, stale ones included. Thread-safe.
    std::size_t cached_values() const { return values_.size(); }
    std::size_t cached_flags() const { return flags_.size(); }

private:
    asio::awaitable<Result<std::optional<std::string>>> get_raw_impl(std::string key);
    asio::awaitable<Status> set_raw_impl(std::string key, std::string value);
    asio::awaitable<Status> set_flag_impl(std::string key, FlagRule rule);
    asio::awaitable<Result<bool>> delete_raw_impl(std::string key);
    asio::awaitable<Result<bool>> delete_flag_impl(std::string key);
    // The rule stored for `key` (null: none), or nothing on any failure.
    asio::awaitable<std::optional<std::shared_ptr<const FlagRule>>> load_rule(std::string key);
    asio::awaitable<void> before_cache_update(CacheFillPoint point, std::string key);

    std::string ns_;
    std::shared_ptr<pg::Pool> pool_;
    ReadCache<std::string> values_;
    ReadCache<FlagRule> flags_;
    PostgresConfigStoreOptions options_;
};

}  // namespace kelto
