/*
 * Keeps configuration values and flag rules in two hash maps keyed by namespaced key, each guarded
 * by its own mutex. The private _now methods do the work synchronously, and each public coroutine
 * only calls its _now counterpart and returns, so nothing suspends. Every operation except flag
 * runs the key check before touching a map, and get_raw answers from the environment override
 * ahead of the stored value.
 */
#include "config_store/memory_config_store.hpp"

#include <utility>

#include "common/keys.hpp"
#include "config_store/config_rules.hpp"

namespace kelto {

// Delegates to the two-argument form with the process environment as the override source.
MemoryConfigStore::MemoryConfigStore(std::string ns)
    : MemoryConfigStore(std::move(ns), config_rules::process_environment()) {}

MemoryConfigStore::MemoryConfigStore(std::string ns, EnvLookup env) : ns_(std::move(ns)), env_(std::move(env)) {}

Result<std::optional<std::string>> MemoryConfigStore::get_raw_now(const std::string& key) const {
    if (auto bad = config_rules::check_key(key)) return *bad;
    // An override wins even when a value is stored, and is answered without taking the lock.
    if (auto value = config_rules::env_override(key, env_)) return value;
    const std::string stored = namespaced_key(ns_, key);
    std::lock_guard lock(values_mutex_);
    auto it = values_.find(stored);
    if (it == values_.end()) return std::optional<std::string>{};
    // The string is copied while the lock is held, so a concurrent set cannot change what is
    // returned.
    return std::optional<std::string>(it->second);
}

Status MemoryConfigStore::set_raw_now(const std::string& key, std::string value) {
    if (auto bad = config_rules::check_key(key)) return *bad;
    // Both checks run before the lock, so a rejected write leaves the map untouched.
    if (auto bad = config_rules::check_value(value)) return *bad;
    std::string stored = namespaced_key(ns_, key);
    std::lock_guard lock(values_mutex_);
    values_.insert_or_assign(std::move(stored), std::move(value));
    return ok();
}

bool MemoryConfigStore::flag_now(const std::string& key, bool default_value,
                                 const std::optional<std::string>& targeting_key) const {
    const std::string stored = namespaced_key(ns_, key);
    std::lock_guard lock(flags_mutex_);
    auto it = flags_.find(stored);
    // No key check: a malformed key just misses the map and yields the default. The rule is
    // evaluated in place under the lock, and the caller's bare key, not the namespaced one, feeds
    // the bucket.
    return evaluate_flag_rule(key, it == flags_.end() ? nullptr : &it->second, default_value, targeting_key);
}

Status MemoryConfigStore::set_flag_now(const std::string& key, FlagRule rule) {
    if (auto bad = config_rules::check_key(key)) return *bad;
    if (auto checked = validate_flag_rule(rule); !checked) return std::move(checked).error();
    std::string stored = namespaced_key(ns_, key);
    std::lock_guard lock(flags_mutex_);
    flags_.insert_or_assign(std::move(stored), std::move(rule));
    return ok();
}

Result<bool> MemoryConfigStore::delete_raw_now(const std::string& key) {
    if (auto bad = config_rules::check_key(key)) return *bad;
    const std::string stored = namespaced_key(ns_, key);
    std::lock_guard lock(values_mutex_);
    // erase returns the count removed, 0 or 1, so false means the key was already absent.
    return values_.erase(stored) > 0;
}

Result<bool> MemoryConfigStore::delete_flag_now(const std::string& key) {
    if (auto bad = config_rules::check_key(key)) return *bad;
    const std::string stored = namespaced_key(ns_, key);
    std::lock_guard lock(flags_mutex_);
    return flags_.erase(stored) > 0;
}

asio::awaitable<Result<std::optional<std::string>>> MemoryConfigStore::get_raw(std::string key) {
    // key lives in the coroutine frame, so the reference handed to get_raw_now stays valid for the
    // call.
    co_return get_raw_now(key);
}

asio::awaitable<Status> MemoryConfigStore::set_raw(std::string key, std::string value) {
    co_return set_raw_now(key, std::move(value));
}

asio::awaitable<bool> MemoryConfigStore::flag(std::string key, bool default_value,
                                              std::optional<std::string> targeting_key) {
    co_return flag_now(key, default_value, targeting_key);
}

asio::awaitable<Status> MemoryConfigStore::set_flag(std::string key, FlagRule rule) {
    co_return set_flag_now(key, std::move(rule));
}

asio::awaitable<Result<bool>> MemoryConfigStore::delete_raw(std::string key) { co_return delete_raw_now(key); }

asio::awaitable<Result<bool>> MemoryConfigStore::delete_flag(std::string key) { co_return delete_flag_now(key); }

}  // namespace kelto
