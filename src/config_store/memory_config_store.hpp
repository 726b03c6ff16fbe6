// The in-process configuration store: values and flag rules in two maps, each
// behind its own lock, private to the process and lost with it.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "common/seeded_hash.hpp"
#include "config/env_source.hpp"
#include "config_store/config_store.hpp"

namespace kelto {

// Every operation completes without suspending; each lock is held for one
// lookup, insertion or removal (for `flag`, the evaluation too) and never
// together with the other. Thread-safe; records no spans or metrics.
class MemoryConfigStore final : public ConfigStore {
public:
    // Overrides come from the process environment.
    explicit MemoryConfigStore(std::string ns);
    // Overrides come from `env` (tests hand in a fixed one).
    MemoryConfigStore(std::string ns, EnvLookup env);

    std::string_view provider() const noexcept override { return "memory"; }
    bool durable() const noexcept override { return false; }
    std::string_view caveats() const noexcept override { return "in-process"; }
    bool completes_inline() const noexcept override { return true; }

    // Fail only with the key, value and rule checks.
    asio::awaitable<Result<std::optional<std::string>>> get_raw(std::string key) override;
    asio::awaitable<Status> set_raw(std::string key, std::string value) override;
    asio::awaitable<bool> flag(std::string key, bool default_value,
                               std::optional<std::string> targeting_key) override;
    asio::awaitable<Status> set_flag(std::string key, FlagRule rule) override;
    asio::awaitable<Result<bool>> delete_raw(std::string key) override;
    asio::awaitable<Result<bool>> delete_flag(std::string key) override;

private:
    Result<std::optional<std::string>> get_raw_now(const std::string& key) const;
    Status set_raw_now(const std::string& key, std::string value);
    bool flag_now(const std::string& key, bool default_value, const std::optional<std::string>& targeting_key) const;
    Status set_flag_now(const std::string& key, FlagRule rule);
    Result<bool> delete_raw_now(const std::string& key);
    Result<bool> delete_flag_now(const std::string& key);

    std::string ns_;
    EnvLookup env_;
    // Both keyed per instance: callers choose the keys.
    mutable std::mutex values_mutex_;
    std::unordered_map<std::string, std::string, SeededHash> values_;
    mutable std::mutex flags_mutex_;
    std::unordered_map<std::string, FlagRule, SeededHash> flags_;
};

}  // namespace kelto
