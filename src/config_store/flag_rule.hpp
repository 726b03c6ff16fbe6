// A feature flag's stored rule, its storage checks, its evaluation and its
// JSON form. Everything here is pure: callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.hpp"

namespace kelto {

inline constexpr std::size_t kMaxAllowListEntries = 10'000;
inline constexpr std::size_t kMaxAllowListEntryBytes = 256;

struct FlagRule {
    struct On {
        bool operator==(const On&) const = default;
    };
    struct Off {
        bool operator==(const Off&) const = default;
    };
    // Valid from 0 to 100; 101..255 can only arrive through rows written by other means.
    struct Percent {
        std::uint8_t p = 0;
        bool operator==(const Percent&) const = default;
    };
    // Caller's order kept; duplicates allowed.
    struct AllowList {
        std::vector<std::string> entries;
        bool operator==(const AllowList&) const = default;
    };
    using Variant = std::variant<On, Off, Percent, AllowList>;

    Variant rule;

    static FlagRule on() { return {On{}}; }
    static FlagRule off() { return {Off{}}; }
    static FlagRule percent(std::uint8_t p) { return {Percent{p}}; }
    static FlagRule allow_list(std::vector<std::string> entries) { return {AllowList{std::move(entries)}}; }

    bool operator==(const FlagRule&) const = default;
};

// The checks a rule passes before it is stored. Fails with Limit (too many or
// too long AllowList entries) or Invalid (Percent above 100). Pure.
Status validate_flag_rule(const FlagRule& rule);

// Whether the flag is on. `key` is the flag key as the caller gave it (never
// namespaced), so a targeting key buckets identically in every namespace and
// store. Never fails; every doubt resolves to a fixed answer or the default. Pure.
bool evaluate_flag_rule(std::string_view key, const std::optional<FlagRule>& rule, bool default_value,
                        const std::optional<std::string>& targeting_key);
// The same with the rule in place (null: no rule), so a cached or locked rule
// is evaluated without copying its allow-list.
bool evaluate_flag_rule(std::string_view key, const FlagRule* rule, bool default_value,
                        const std::optional<std::string>& targeting_key);

// 0..99: the stable bucket of a targeting key under a flag key. Pure.
std::uint32_t flag_bucket(std::string_view key, std::string_view targeting_key);

// Compact JSON text of the rule. Fails with Invalid when an AllowList entry is
// not valid UTF-8 (JSON cannot carry it faithfully). Pure.
Result<std::string> encode_flag_rule_json(const FlagRule& rule);
// Reads any form the encoder writes, with any whitespace, and {"On":null} /
// {"Off":null}. Fails with Invalid on anything else; callers answer such a
// failure with the default. Pure.
Result<FlagRule> decode_flag_rule_json(std::string_view json);

// The binary jsonb wire form: version byte 1, then the JSON text.
// Same failures as the JSON functions, plus a missing or unknown version byte.
Result<std::string> encode_flag_rule_jsonb(const FlagRule& rule);
Result<FlagRule> decode_flag_rule_jsonb(std::string_view bytes);

}  // namespace kelto
