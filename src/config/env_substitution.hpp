// Replaces ${NAME} and ${NAME:-default} in the string values of a parsed
// kelto.toml. Runs after TOML parsing, so a reference only ever yields a
// string and the inserted text is never parsed or scanned again.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "common/error.hpp"

namespace kelto {

// Returns a variable's value, or nullopt when it counts as unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// The process environment through env_lookup: a name containing '=' or NUL and
// a value that is not valid UTF-8 count as unset.
std::optional<std::string> process_env(std::string_view name);

// One string value with its references replaced. Fails with Error::Config
// "unterminated `${` in config value: <value>" or, for a variable that is
// unset and has no default, the "config references ${NAME} but ..." message.
// Thread-safe if `env` is.
Result<std::string> substitute_string(std::string_view value, const EnvLookup& env);

// Every string below `node`, in place: arrays in order, tables in ascending
// byte order of their keys, depth first; keys are left alone. Stops at and
// returns the first failure (the node is then partly substituted).
// Thread-safe if `env` is and nobody else touches `node`.
Status substitute_env(toml::node& node, const EnvLookup& env = process_env);

}  // namespace kelto
