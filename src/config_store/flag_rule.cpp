/*
 * Builds, checks, evaluates and serializes feature-flag rules, where a rule is one of On, Off,
 * Percent and AllowList. validate_flag_rule enforces the storage limits, and evaluate_flag_rule
 * turns a rule plus an optional targeting key into a boolean, using flag_bucket to hash a
 * targeting key into 0..99 for Percent. The JSON encoder and decoder use a tagged form: a bare
 * string for the unit variants and a single-member object for the others. The jsonb pair puts one
 * version byte in front of that text. Decoding accepts Percent values up to 255 and runs none of
 * the storage checks.
 */
#include "config_store/flag_rule.hpp"

#include <nlohmann/json.hpp>

#include <string>

#include "common/env.hpp"
#include "common/keys.hpp"

namespace kelto {
namespace {

using nlohmann::json;

// Merges several lambdas into one visitor so std::visit picks the overload by alternative type;
// the guide below lets the braces deduce the lambda types.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Leading byte of every jsonb encoding; decode_flag_rule_jsonb rejects anything else.
constexpr char kJsonbVersion = 1;

Error undecodable(std::string_view why) { return Error::invalid("flag rule does not decode: " + std::string(why)); }

// Digits map to 0..9; every other character is taken as a letter counted from 'a', so only
// 'a'..'f' give 10..15.
std::uint32_t hex_digit(char c) {
    if (c >= '0' && c <= '9') return static_cast<std::uint32_t>(c - '0');
    return static_cast<std::uint32_t>(c - 'a' + 10);
}

Result<FlagRule> decode_percent(const json& v) {
    // A non-negative integer parses as unsigned; "-0" parses as a signed zero.
    std::uint64_t p = 0;
    if (v.is_number_unsigned()) {
        p = v.get<std::uint64_t>();
    } else if (v.is_number_integer() && v.get<std::int64_t>() == 0) {
        p = 0;
    } else {
        return undecodable("Percent is not an integer");
    }
    // Values 101..255 still pass here, so a stored row can decode to a Percent that
    // validate_flag_rule would refuse.
    if (p > 255) return undecodable("Percent is above 255");
    return FlagRule::percent(static_cast<std::uint8_t>(p));
}

Result<FlagRule> decode_allow_list(const json& v) {
    if (!v.is_array()) return undecodable("AllowList is not an array");
    std::vector<std::string> entries;
    entries.reserve(v.size());
    for (const auto& item : v) {
        if (!item.is_string()) return undecodable("AllowList holds a non-string");
        entries.push_back(item.get<std::string>());
    }
    return FlagRule::allow_list(std::move(entries));
}

}  // namespace

Status validate_flag_rule(const FlagRule& rule) {
    if (const auto* list = std::get_if<FlagRule::AllowList>(&rule.rule)) {
        if (list->entries.size() > kMaxAllowListEntries)
            return Error::limit("AllowList has " + std::to_string(list->entries.size()) + " entries; max is " +
                                std::to_string(kMaxAllowListEntries));
        for (const auto& entry : list->entries)
            if (entry.size() > kMaxAllowListEntryBytes)
                return Error::limit("an AllowList entry exceeds " + std::to_string(kMaxAllowListEntryBytes) +
                                    " bytes");
    }
    if (const auto* percent = std::get_if<FlagRule::Percent>(&rule.rule); percent && percent->p > 100)
        return Error::invalid("Percent(p) must have p in 0..=100");
    return ok();
}

std::uint32_t flag_bucket(std::string_view key, std::string_view targeting_key) {
    std::string text;
    text.reserve(key.size() + 1 + targeting_key.size());
    text.append(key).append(":").append(targeting_key);
    const std::string digest = sha256_hex(text);
    std::uint32_t head = 0;
    // Packs the first eight hex characters of the digest, 32 bits, into head; a digest starting
    // with 0000000a gives 10, and 10 % 100 is bucket 10. The same key pair always lands in the
    // same bucket.
    for (int i = 0; i < 8; ++i) head = (head << 4) | hex_digit(digest[static_cast<std::size_t>(i)]);
    return head % 100;
}

bool evaluate_flag_rule(std::string_view key, const std::optional<FlagRule>& rule, bool default_value,
                        const std::optional<std::string>& targeting_key) {
    return evaluate_flag_rule(key, rule ? &*rule : nullptr, default_value, targeting_key);
}

bool evaluate_flag_rule(std::string_view key, const FlagRule* rule, bool default_value,
                        const std::optional<std::string>& targeting_key) {
    if (rule == nullptr) return default_value;
    return std::visit(
        Overloaded{
            [](const FlagRule::On&) { return true; },
            [](const FlagRule::Off&) { return false; },
            [&](const FlagRule::Percent& p) {
                // Percent compares bucket < p: p 0 is never on, p 100 always on, and p 25 turns on
                // buckets 0..24, about a quarter of targeting keys. Without a targeting key there
                // is nothing to bucket, so the caller's default stands.
                if (!targeting_key) return default_value;
                return flag_bucket(key, *targeting_key) < p.p;
            },
            [&](const FlagRule::AllowList& list) {
                // Unlike Percent, a missing targeting key gives false, not the default; matching
                // is exact string equality.
                if (!targeting_key) return false;
                for (const auto& entry : list.entries)
                    if (entry == *targeting_key) return true;
                return false;
            },
        },
        rule->rule);
}

Result<std::string> encode_flag_rule_json(const FlagRule& rule) {
    json doc;
    if (std::holds_alternative<FlagRule::On>(rule.rule)) {
        doc = "On";
    } else if (std::holds_alternative<FlagRule::Off>(rule.rule)) {
        doc = "Off";
    } else if (const auto* p = std::get_if<FlagRule::Percent>(&rule.rule)) {
        // Written as {"Percent":25} for p 25.
        doc = json::object({{"Percent", static_cast<unsigned>(p->p)}});
    } else {
        const auto& entries = std::get<FlagRule::AllowList>(rule.rule).entries;
        auto array = json::array();
        for (const auto& entry : entries) {
            // The writer would otherwise throw or substitute characters: refuse instead of storing something else.
            if (!is_valid_utf8(entry)) return Error::invalid("an AllowList entry is not valid UTF-8");
            array.push_back(entry);
        }
        doc = json::object({{"AllowList", std::move(array)}});
    }
    // Inputs are checked above, so the replacing handler never fires; it only keeps dump() from throwing.
    return doc.dump(-1, ' ', false, json::error_handler_t::replace);
}

Result<FlagRule> decode_flag_rule_json(std::string_view text) {
    // With exceptions off, malformed text yields a discarded value instead of throwing.
    const json doc = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded()) return undecodable("not JSON");
    if (doc.is_string()) {
        const auto& name = doc.get_ref<const std::string&>();
        if (name == "On") return FlagRule::on();
        if (name == "Off") return FlagRule::off();
        return undecodable("unknown variant");
    }
    // Apart from a bare variant name, only an object with exactly one member names a variant; {}
    // or two members fail.
    if (!doc.is_object() || doc.size() != 1) return undecodable("not a single-member object");
    const auto member = doc.begin();
    const std::string& name = member.key();
    const json& value = member.value();
    // Unit variants also decode from {"On":null} or {"Off":null}; any non-null payload fails.
    if (name == "On" || name == "Off") {
        if (!value.is_null()) return undecodable("unit variant with a value");
        return name == "On" ? FlagRule::on() : FlagRule::off();
    }
    if (name == "Percent") return decode_percent(value);
    if (name == "AllowList") return decode_allow_list(value);
    return undecodable("unknown variant");
}

Result<std::string> encode_flag_rule_jsonb(const FlagRule& rule) {
    auto text = encode_flag_rule_json(rule);
    if (!text) return std::move(text).error();
    std::string out;
    out.reserve(1 + text->size());
    // For On the output is the byte 1 followed by "On" with its quotes.
    out.push_back(kJsonbVersion);
    out.append(*text);
    return out;
}

Result<FlagRule> decode_flag_rule_jsonb(std::string_view bytes) {
    // An empty input fails before front() is read.
    if (bytes.empty() || bytes.front() != kJsonbVersion) return undecodable("unknown jsonb version");
    return decode_flag_rule_json(bytes.substr(1));
}

}  // namespace kelto
