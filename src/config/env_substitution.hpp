// Replaces ${NAME} and ${NAME:-default} in the string values of a parsed
// kelto.toml. Runs after TOML parsing, so a reference only ever yields a
// string and the inserted text is never parsed or scanned again.
#pragma once

#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "common/error.hpp"
#include "config/env_source.hpp"

namespace kelto {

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
