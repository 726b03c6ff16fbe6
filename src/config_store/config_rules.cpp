/*
 * Enforces fixed byte limits on configuration keys and values and resolves per-key environment
 * overrides. check_key and check_value return the Error to report, or nullopt. override_variables
 * builds the candidate variable names, and env_override returns the first one that the lookup
 * reports set, so the name with the key's exact case wins.
 */
#include "config_store/config_rules.hpp"

#include "common/env.hpp"

namespace kelto::config_rules {

std::optional<Error> check_key(std::string_view key) {
    if (key.empty()) return Error::invalid("config key must not be empty");
    // The limit counts bytes, not characters: 130 two-byte UTF-8 letters make 260 bytes and are
    // rejected.
    if (key.size() > kMaxKeyBytes)
        return Error::invalid("config key is " + std::to_string(key.size()) + " bytes; max is " +
                              std::to_string(kMaxKeyBytes));
    return std::nullopt;
}

std::optional<Error> check_value(std::string_view value) {
    // A value of exactly 65536 bytes passes, as does an empty one.
    if (value.size() <= kMaxValueBytes) return std::nullopt;
    return Error::limit("config value is " + std::to_string(value.size()) + " bytes; max is " +
                        std::to_string(kMaxValueBytes));
}

std::vector<std::string> override_variables(std::string_view key) {
    // Upper-casing touches only a-z, so both names hold '=' or NUL exactly when the key does.
    if (key.find('=') != std::string_view::npos || key.find('\0') != std::string_view::npos) return {};
    std::vector<std::string> names;
    names.push_back(std::string(kOverridePrefix).append(key));
    std::string upper(key);
    bool changed = false;
    for (char& c : upper) {
        // Only ASCII a-z change; the bytes of multi-byte UTF-8 characters stay as they are.
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
            changed = true;
        }
    }
    // A key with no lowercase letter yields a single name, while "db_Url" yields KELTO_CFG_db_Url
    // and then KELTO_CFG_DB_URL.
    if (changed) names.push_back(std::string(kOverridePrefix).append(upper));
    return names;
}

std::optional<std::string> env_override(std::string_view key, const EnvLookup& env) {
    for (const auto& name : override_variables(key))
        if (auto value = env(name)) return value;
    return std::nullopt;
}

EnvLookup process_environment() { return [](std::string_view name) { return env_lookup(name); }; }

}  // namespace kelto::config_rules
