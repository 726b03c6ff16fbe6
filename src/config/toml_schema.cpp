/*
 * Maps a parsed kelto.toml onto the TomlConfig records and turns the first mismatch into a single
 * Error::Config sentence. read_record drives the walk: it takes a table's entries sorted by key
 * and matches each key against a compile-time list of Field name and member-pointer pairs. It then
 * calls the read_value overload chosen by the member's type, which recurses through
 * read_optional_record for nested tables. Each level builds a stack-allocated PathNode so errors
 * can print the dotted key path. Databases go through a DatabaseFields staging record so that
 * `url` can be required after the other keys.
 */
#include "config/toml_schema.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <sstream>
#include <string_view>
#include <vector>

#include "common/url_redaction.hpp"
#include "config/config_values.hpp"

namespace kelto {
namespace {

// Where a value sits in the document, as a chain back to the root (the root
// itself has no node). Lives on the stack of the walk.
struct PathNode {
    // Null on top-level keys; the key views point into the document, so a chain is usable only
    // while the document and the walk frames that built it are alive.
    const PathNode* parent;
    std::string_view key;
};

// Keys made only of ASCII letters, digits, '_' and '-' print bare in a path, and every other key,
// including the empty one, is quoted: keys databases and my.db render as databases."my.db".
bool is_bare_key(std::string_view key) {
    if (key.empty()) return false;
    return std::all_of(key.begin(), key.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

// Double-quoted with backslash escapes, so blanks, quotes and control bytes
// in a value or key stay visible in a one-line message.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                    char buf[16];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
                    out += buf;
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

// Gathers keys from the leaf up by following parent links, then emits them in reverse so the
// top-level key comes first, joined with dots.
std::string render_path(const PathNode* path) {
    std::vector<std::string_view> keys;
    for (auto* p = path; p != nullptr; p = p->parent) keys.push_back(p->key);
    std::string out;
    for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
        if (!out.empty()) out += '.';
        out += is_bare_key(*it) ? std::string(*it) : quoted(*it);
    }
    return out;
}

Error schema_error(std::string what, const PathNode* path, const toml::source_region& where) {
    std::string msg = "config does not match the expected schema: " + std::move(what);
    // A null path, as passed for the document root, leaves out the key clause.
    if (path != nullptr) msg += " for key `" + render_path(path) + "`";
    // A line of 0 is treated as no known position, and the position clause is dropped.
    if (where.begin.line > 0)
        msg += " at line " + std::to_string(where.begin.line) + ", column " + std::to_string(where.begin.column);
    return Error::config(std::move(msg));
}

// Keeps floats visibly floats: plain_decimal gives "3" for 3.0, so ".0" is appended to make "3.0",
// while "NaN", "inf" and "-inf" are left as they are.
std::string render_float(double v) {
    std::string text = plain_decimal(v);
    if (std::isfinite(v) && text.find('.') == std::string::npos) text += ".0";
    return text;
}

// What a mismatched value is, in the words of the error: `string "x"`, `integer `5``...
std::string describe(const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::string: {
            // A connection string in the wrong place is still not to be echoed with its password.
            const std::string& text = node.as_string()->get();
            return "string " + quoted(redact_connection_string(text, text));
        }
        case toml::node_type::integer: return "integer `" + std::to_string(node.as_integer()->get()) + "`";
        case toml::node_type::floating_point: return "floating point `" + render_float(node.as_floating_point()->get()) + "`";
        case toml::node_type::boolean: return std::string("boolean `") + (node.as_boolean()->get() ? "true" : "false") + "`";
        case toml::node_type::table: return "map";
        case toml::node_type::array: return "sequence";
        case toml::node_type::date:
        case toml::node_type::time:
        case toml::node_type::date_time: {
            std::ostringstream os;
            // Which of the three kinds it is comes from whichever as_ accessor succeeds, and each
            // is streamed with toml++'s own formatting.
            if (auto* d = node.as_date()) os << d->get();
            else if (auto* t = node.as_time()) os << t->get();
            else if (auto* dt = node.as_date_time()) os << dt->get();
            return "datetime `" + os.str() + "`";
        }
        case toml::node_type::none: break;
    }
    // Reached for node_type::none, which has no value to show.
    return "nothing";
}

Error invalid_type(const toml::node& node, std::string_view expected, const PathNode* path) {
    return schema_error("invalid type: " + describe(node) + ", expected " + std::string(expected), path, node.source());
}

Error invalid_value(const toml::node& node, std::string_view expected, const PathNode* path) {
    return schema_error("invalid value: " + describe(node) + ", expected " + std::string(expected), path, node.source());
}

// The wording is chosen at compile time from the field count: none, one, two as "`a` or `b`", or
// three and more as a comma list in declaration order, e.g. an unknown key in [queue] gives
// "expected `dedup_window_secs` or `retention_secs`".
template <std::size_t N>
Error unknown_field(const toml::key& key, const std::array<std::string_view, N>& accepted, const PathNode* path) {
    std::string what = "unknown field `" + std::string(key.str()) + "`, ";
    if constexpr (N == 0) {
        what += "there are no fields";
    } else if constexpr (N == 1) {
        what += "expected `" + std::string(accepted[0]) + "`";
    } else if constexpr (N == 2) {
        what += "expected `" + std::string(accepted[0]) + "` or `" + std::string(accepted[1]) + "`";
    } else {
        what += "expected one of ";
        for (std::size_t i = 0; i < N; ++i) {
            if (i > 0) what += ", ";
            what += "`" + std::string(accepted[i]) + "`";
        }
    }
    // Positioned at the key itself rather than at its value.
    return schema_error(std::move(what), path, key.source());
}

// The first mismatch reported depends on the walk order, so walk a sorted
// snapshot instead of relying on the container's own order.
std::vector<std::pair<const toml::key*, const toml::node*>> sorted_entries(const toml::table& table) {
    std::vector<std::pair<const toml::key*, const toml::node*>> out;
    out.reserve(table.size());
    for (auto&& [key, value] : table) out.emplace_back(&key, &value);
    // The comparison is by bytes via string_view, so "Zeta" sorts before "alpha", because 'Z' is
    // 0x5A and 'a' is 0x61.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first->str() < b.first->str(); });
    return out;
}

// A databases entry as read, before `url` is known to be there.
struct DatabaseFields {
    // Every field is optional here, url included, so a table lacking url can still be checked key
    // by key before its absence is reported.
    std::optional<std::string> url;
    std::optional<std::uint32_t> max_connections;
    std::optional<double> acquire_timeout_secs;
    std::optional<std::uint64_t> statement_timeout_ms;
    std::optional<std::uint64_t> lock_timeout_ms;
    std::optional<std::uint64_t> idle_in_transaction_timeout_ms;
};

using DatabaseEntries = std::vector<std::pair<std::string, TomlDatabase>>;

// One reader per field type; all declared before read_record uses them.
Status read_value(const toml::node& node, std::optional<std::string>& out, const PathNode* path);
Status read_value(const toml::node& node, std::optional<bool>& out, const PathNode* path);
Status read_value(const toml::node& node, std::optional<std::uint32_t>& out, const PathNode* path);
Status read_value(const toml::node& node, std::optional<std::uint64_t>& out, const PathNode* path);
Status read_value(const toml::node& node, std::optional<double>& out, const PathNode* path);
Status read_value(const toml::node& node, std::optional<TomlPostgres>& out, const PathNode* path);
Status read_value(const toml::node& node, std::optional<TomlKelto>& out, const PathNode* path);
Status read_value(const toml::node& node, std::optional<TomlQueue>& out, const PathNode* path);
Status read_value(const toml::node& node, std::optional<TomlRatelimit>& out, const PathNode* path);
Status read_value(const toml::node& node, std::optional<TomlBlob>& out, const PathNode* path);
Status read_value(const toml::node& node, std::optional<TomlBackends>& out, const PathNode* path);
Status read_value(const toml::node& node, std::optional<DatabaseEntries>& out, const PathNode* path);

// Pairs a TOML key with a pointer to the record member it fills; the member's type picks which
// read_value overload reads it.
template <class Rec, class T>
struct Field {
    std::string_view name;
    T Rec::*member;
};

template <class Rec, class T>
constexpr Field<Rec, T> field(std::string_view name, T Rec::*member) {
    return {name, member};
}

// Reads a table into `out`, field by field; `fields` are in the documented
// key order, which is also the order the unknown-field message lists them in.
template <class Rec, class... F>
Status read_record(const toml::node& node, std::string_view record, Rec& out, const PathNode* path,
                   const F&... fields) {
    const toml::table* table = node.as_table();
    if (table == nullptr) return invalid_type(node, "struct " + std::string(record), path);
    // The accepted names follow the argument order of the fields, and the unknown-field message
    // lists them in that order.
    const std::array<std::string_view, sizeof...(F)> accepted{fields.name...};
    for (const auto& entry : sorted_entries(*table)) {
        const toml::key* key = entry.first;
        const toml::node* value = entry.second;
        // child is rebuilt for each entry and points at the caller's path, so nested errors carry
        // the full dotted path.
        const PathNode child{path, key->str()};
        bool matched = false;
        Status st = ok();
        // Folded over every field; once a name matches, later fields are skipped, so if two fields
        // shared a name only the first would be filled.
        auto try_field = [&](const auto& f) {
            if (matched || key->str() != f.name) return;
            matched = true;
            st = read_value(*value, out.*(f.member), &child);
        };
        (try_field(fields), ...);
        // An unrecognised key is reported before any value problem, and the walk stops at the
        // first failing key in sorted order.
        if (!matched) return unknown_field(*key, accepted, &child);
        if (!st) return st;
    }
    return ok();
}

template <class Rec, class... F>
Status read_optional_record(const toml::node& node, std::string_view record, std::optional<Rec>& out,
                            const PathNode* path, const F&... fields) {
    // Reads into a fresh record and assigns out only on success, so a failed read leaves out as it
    // was.
    Rec rec{};
    if (auto st = read_record(node, record, rec, path, fields...); !st) return st;
    out = std::move(rec);
    return ok();
}

Status read_value(const toml::node& node, std::optional<std::string>& out, const PathNode* path) {
    const auto* s = node.as_string();
    if (s == nullptr) return invalid_type(node, "a string", path);
    out = s->get();
    return ok();
}

Status read_value(const toml::node& node, std::optional<bool>& out, const PathNode* path) {
    const auto* b = node.as_boolean();
    if (b == nullptr) return invalid_type(node, "a boolean", path);
    out = b->get();
    return ok();
}

Status read_value(const toml::node& node, std::optional<std::uint32_t>& out, const PathNode* path) {
    const auto* i = node.as_integer();
    if (i == nullptr) return invalid_type(node, "u32", path);
    const std::int64_t v = i->get();
    // TOML integers are signed 64-bit; anything below 0 or above 4294967295 is an invalid value
    // rather than an invalid type, e.g. 5000000000 gives "invalid value: integer `5000000000`,
    // expected u32".
    if (v < 0 || v > std::int64_t{std::numeric_limits<std::uint32_t>::max()}) return invalid_value(node, "u32", path);
    out = static_cast<std::uint32_t>(v);
    return ok();
}

Status read_value(const toml::node& node, std::optional<std::uint64_t>& out, const PathNode* path) {
    const auto* i = node.as_integer();
    if (i == nullptr) return invalid_type(node, "u64", path);
    const std::int64_t v = i->get();
    // Any non-negative TOML integer fits, so u64 fields accept 0 to 2^63-1.
    if (v < 0) return invalid_value(node, "u64", path);
    out = static_cast<std::uint64_t>(v);
    return ok();
}

Status read_value(const toml::node& node, std::optional<double>& out, const PathNode* path) {
    if (const auto* f = node.as_floating_point()) {
        out = f->get();
        return ok();
    }
    // Integers are accepted for f64 fields and converted, so 30 becomes 30.0; magnitudes above
    // 2^53 may round to the nearest double.
    if (const auto* i = node.as_integer()) {
        out = static_cast<double>(i->get());
        return ok();
    }
    return invalid_type(node, "f64", path);
}

Status read_value(const toml::node& node, std::optional<TomlPostgres>& out, const PathNode* path) {
    using R = TomlPostgres;
    // The field order given here is also the order the unknown-field message lists the names in.
    return read_optional_record(node, "TomlPostgres", out, path, field("url", &R::url), field("embedded", &R::embedded),
                                field("embedded_dir", &R::embedded_dir), field("max_connections", &R::max_connections),
                                field("acquire_timeout_secs", &R::acquire_timeout_secs),
                                field("statement_timeout_ms", &R::statement_timeout_ms),
                                field("lock_timeout_ms", &R::lock_timeout_ms),
                                field("idle_in_transaction_timeout_ms", &R::idle_in_transaction_timeout_ms));
}

Status read_value(const toml::node& node, std::optional<TomlKelto>& out, const PathNode* path) {
    // The TOML key `namespace` fills namespace_name.
    return read_optional_record(node, "TomlKelto", out, path, field("namespace", &TomlKelto::namespace_name));
}

Status read_value(const toml::node& node, std::optional<TomlQueue>& out, const PathNode* path) {
    return read_optional_record(node, "TomlQueue", out, path, field("dedup_window_secs", &TomlQueue::dedup_window_secs),
                                field("retention_secs", &TomlQueue::retention_secs));
}

Status read_value(const toml::node& node, std::optional<TomlRatelimit>& out, const PathNode* path) {
    return read_optional_record(node, "TomlRatelimit", out, path, field("fail_open", &TomlRatelimit::fail_open));
}

Status read_value(const toml::node& node, std::optional<TomlBlob>& out, const PathNode* path) {
    using R = TomlBlob;
    return read_optional_record(node, "TomlBlob", out, path, field("backend", &R::backend), field("fs_root", &R::fs_root),
                                field("signing_secret", &R::signing_secret), field("base_url", &R::base_url));
}

Status read_value(const toml::node& node, std::optional<TomlBackends>& out, const PathNode* path) {
    using R = TomlBackends;
    // The TOML key `default` fills default_choice.
    return read_optional_record(node, "TomlBackends", out, path, field("default", &R::default_choice),
                                field("kv", &R::kv), field("queue", &R::queue), field("blob", &R::blob),
                                field("auth", &R::auth), field("config", &R::config),
                                field("ratelimit", &R::ratelimit), field("schedule", &R::schedule),
                                field("pubsub", &R::pubsub));
}

Result<TomlDatabase> read_database(const toml::node& node, const PathNode* path) {
    using R = DatabaseFields;
    R fields{};
    auto st = read_record(node, "TomlDatabase", fields, path, field("url", &R::url),
                          field("max_connections", &R::max_connections),
                          field("acquire_timeout_secs", &R::acquire_timeout_secs),
                          field("statement_timeout_ms", &R::statement_timeout_ms),
                          field("lock_timeout_ms", &R::lock_timeout_ms),
                          field("idle_in_transaction_timeout_ms", &R::idle_in_transaction_timeout_ms));
    if (!st) return std::move(st).error();
    // Checked after the other keys, so a misspelt `uri` is reported as the unknown key it is.
    if (!fields.url) return schema_error("missing field `url`", path, node.source());
    // Copies the staged fields into the public record, whose url is a plain required string.
    TomlDatabase db;
    db.url = std::move(*fields.url);
    db.max_connections = fields.max_connections;
    db.acquire_timeout_secs = fields.acquire_timeout_secs;
    db.statement_timeout_ms = fields.statement_timeout_ms;
    db.lock_timeout_ms = fields.lock_timeout_ms;
    db.idle_in_transaction_timeout_ms = fields.idle_in_transaction_timeout_ms;
    return db;
}

Status read_value(const toml::node& node, std::optional<DatabaseEntries>& out, const PathNode* path) {
    const toml::table* table = node.as_table();
    if (table == nullptr) return invalid_type(node, "a map", path);
    DatabaseEntries entries;
    // Each entry keeps its TOML key text as written; entries come out in ascending byte order, and
    // the first entry that fails aborts the whole map.
    for (const auto& [key, value] : sorted_entries(*table)) {
        const PathNode child{path, key->str()};
        auto db = read_database(*value, &child);
        if (!db) return std::move(db).error();
        entries.emplace_back(std::string(key->str()), std::move(*db));
    }
    out = std::move(entries);
    return ok();
}

}  // namespace

Result<TomlConfig> map_toml_schema(const toml::table& root) {
    using R = TomlConfig;
    TomlConfig config;
    // The root is read with a null path, so top-level keys render without a prefix; on failure no
    // partial TomlConfig is returned.
    auto st = read_record(root, "TomlConfig", config, nullptr, field("postgres", &R::postgres),
                          field("kelto", &R::kelto), field("queue", &R::queue), field("ratelimit", &R::ratelimit),
                          field("blob", &R::blob), field("backends", &R::backends),
                          field("databases", &R::databases));
    if (!st) return std::move(st).error();
    return config;
}

}  // namespace kelto
