/*
 * Expands ${NAME} and ${NAME:-default} references in a parsed TOML tree. substitute_env walks the
 * tree depth first and writes each rewritten string back in place, while substitute_table visits
 * table members in sorted key order. substitute_string scans one value left to right, copying
 * literal text and looking each trimmed name up through the EnvLookup. It falls back to the
 * default text only when the lookup yields nothing. process_env adapts env_lookup to the EnvLookup
 * signature used as the default.
 */
#include "config/env_substitution.hpp"

#include <algorithm>
#include <vector>

#include "common/env.hpp"
#include "common/url_redaction.hpp"
#include "config/config_values.hpp"

namespace kelto {
namespace {

Error missing_variable(std::string_view name) {
    std::string n(name);
    return Error::config("config references ${" + n + "} but " + n +
                         " is not set in the environment (use ${" + n + ":-default} to supply a fallback)");
}

Status substitute_table(toml::table& table, const EnvLookup& env) {
    // The first failing reference is the one reported, so the walk order is part
    // of the behaviour: take it from a sorted snapshot of the keys rather than
    // from whatever order the container happens to keep.
    std::vector<std::pair<std::string_view, toml::node*>> entries;
    entries.reserve(table.size());
    for (auto&& [key, value] : table) entries.emplace_back(key.str(), &value);
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& entry : entries) {
        if (auto st = substitute_env(*entry.second, env); !st) return st;
    }
    return ok();
}

}  // namespace

std::optional<std::string> process_env(std::string_view name) { return env_lookup(name); }

Result<std::string> substitute_string(std::string_view value, const EnvLookup& env) {
    std::string out;
    std::string_view rest = value;
    for (;;) {
        // Only the first "${" counts, and the first '}' after it closes the reference, so a '}'
        // meant for the default ends it early: "${A:-x}y}" with A unset gives "xy}".
        auto open = rest.find("${");
        if (open == std::string_view::npos) {
            out.append(rest);
            return out;
        }
        out.append(rest.substr(0, open));
        std::string_view after = rest.substr(open + 2);
        auto close = after.find('}');
        if (close == std::string_view::npos)
            return Error::config("unterminated `${` in config value: " + redact_connection_string(std::string(value), value));
        std::string_view inner = after.substr(0, close);
        std::string_view name = inner;
        std::optional<std::string_view> fallback;
        // Only the first ":-" splits, so "${A:-b:-c}" looks up A with the default "b:-c"; a
        // reference without ":-" has no default at all.
        if (auto sep = inner.find(":-"); sep != std::string_view::npos) {
            name = inner.substr(0, sep);
            fallback = inner.substr(sep + 2);
        }
        // Only the name is trimmed, so in "${ A :- x }" the lookup is for "A" and the default
        // keeps its spaces as " x ".
        name = trim_white_space(name);
        if (auto found = env(name)) {
            out.append(*found);  // set but empty still wins over the default
        } else if (fallback) {
            out.append(*fallback);
        } else {
            return missing_variable(name);
        }
        // Scanning resumes after the closing brace, and the inserted text has already gone into
        // out, so a variable whose value holds "${" is never expanded again.
        rest = after.substr(close + 1);
    }
}

Status substitute_env(toml::node& node, const EnvLookup& env) {
    if (auto* s = node.as_string()) {
        auto replaced = substitute_string(s->get(), env);
        // On failure the string node keeps its original text, and the failure is passed up
        // unchanged.
        if (!replaced) return std::move(replaced).error();
        s->get() = std::move(*replaced);
        return ok();
    }
    if (auto* array = node.as_array()) {
        for (auto& element : *array)
            if (auto st = substitute_env(element, env); !st) return st;
        return ok();
    }
    if (auto* table = node.as_table()) return substitute_table(*table, env);
    return ok();  // integers, floats, booleans and date-times carry no references
}

}  // namespace kelto
