// Environment lookups that cannot be fooled by odd names or values.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelto {

// The variable's value, or nullopt when it is unset. A name that is empty or
// contains '=' or NUL, and a value that is not valid UTF-8, count as unset: a
// plain getenv("A=B") can return the tail of another variable. Thread-safe as
// long as nothing in the process calls setenv concurrently.
std::optional<std::string> env_lookup(std::string_view name);

bool is_valid_utf8(std::string_view text) noexcept;

}  // namespace kelto
