// The configuration store: runtime configuration values (text, overridable
// from the environment) and feature-flag rules, in two independent key spaces.
#pragma once

#include <asio/awaitable.hpp>

#include <optional>
#include <string>

#include "backend/backend.hpp"
#include "common/error.hpp"
#include "config_store/flag_rule.hpp"

namespace kelto {

// Every operation but `flag` checks its key before touching storage; `flag`
// checks nothing and never fails. Implementations are safe to call
// concurrently from any runtime thread.
class ConfigStore : public Backend {
public:
    Primitive primitive() const noexcept override { return Primitive::Config; }

    // The environment override ("KELTO_CFG_" + key) when set, else the stored
    // value, else nullopt. Fails with the key checks and storage failures.
    virtual asio::awaitable<Result<std::optional<std::string>>> get_raw(std::string key) = 0;
    // Creates or replaces the value. Fails with the key and value checks and
    // storage failures; never writes the environment.
    virtual asio::awaitable<Status> set_raw(std::string key, std::string value) = 0;
    // The stored rule evaluated for the targeting key; `default_value` when
    // there is none or anything goes wrong. No environment override.
    virtual asio::awaitable<bool> flag(std::string key, bool default_value,
                                       std::optional<std::string> targeting_key) = 0;
    // Creates or replaces the rule. Fails with the key checks, the rule checks
    // and storage failures.
    virtual asio::awaitable<Status> set_flag(std::string key, FlagRule rule) = 0;
    // Whether a stored value (rule) was removed; the environment is untouched.
    virtual asio::awaitable<Result<bool>> delete_raw(std::string key) = 0;
    virtual asio::awaitable<Result<bool>> delete_flag(std::string key) = 0;
};

template <>
inline constexpr Primitive primitive_of<ConfigStore> = Primitive::Config;

}  // namespace kelto
