// Where ${VAR} references in kelto.toml take their values from.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kelto {

// Returns a variable's value, or nullopt when it counts as unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// The process environment through env_lookup: an empty name, a name containing
// '=' or NUL, and a value that is not valid UTF-8 count as unset. Thread-safe
// as long as nothing calls setenv concurrently.
std::optional<std::string> process_env(std::string_view name);

}  // namespace kelto
