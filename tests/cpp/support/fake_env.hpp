// A fixed environment for the configuration loader, so tests neither depend
// on nor change the process's own.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "config/env_source.hpp"

namespace kelto::test {

inline EnvLookup fake_env(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
        auto it = vars.find(std::string(name));
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

}  // namespace kelto::test
