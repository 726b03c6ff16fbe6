// The argument rules and the environment override that every configuration
// store applies, shared so both stores check and word things identically.
// Pure functions apart from the EnvLookup they are handed; callable from any
// thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "config/env_source.hpp"

namespace kelto::config_rules {

inline constexpr std::size_t kMaxKeyBytes = 256;
inline constexpr std::size_t kMaxValueBytes = 65'536;
inline constexpr std::string_view kOverridePrefix = "KELTO_CFG_";

// Invalid "config key must not be empty" / "config key is N bytes; max is 256".
std::optional<Error> check_key(std::string_view key);
// Limit "config value is N bytes; max is 65536".
std::optional<Error> check_value(std::string_view value);

// The variables consulted for `key`, in order: "KELTO_CFG_" + key, then, when
// the key holds an ASCII lowercase letter, "KELTO_CFG_" + the key with only
// a-z upper-cased. None at all when the name would contain '=' or NUL: the
// process environment would answer for another variable ("KELTO_CFG_A=B"
// reads as the tail of KELTO_CFG_A's entry).
std::vector<std::string> override_variables(std::string_view key);

// The first of override_variables(key) that `env` reports set, or nullopt.
// `env` decides what counts as set (the process lookup treats a value that is
// not valid UTF-8 as unset). Read on every call; nothing is cached.
std::optional<std::string> env_override(std::string_view key, const EnvLookup& env);

// The process environment (env_lookup): what stores use unless a test hands
// them another lookup.
EnvLookup process_environment();

}  // namespace kelto::config_rules
