/*
 * Turns kelto.toml text into a resolved Config in four steps: parse_document reads the TOML,
 * substitute_env replaces variable references inside the parsed table, map_toml_schema maps the
 * table to typed optional fields, and resolve fills a default Config one table at a time, stopping
 * at the first error. The order inside resolve matters. [backends] runs after [blob], so an
 * explicit backends.blob overwrites blob.backend. [databases] runs after [postgres], so each of
 * its entries inherits the finished system pool settings. The free functions at the end answer
 * per-primitive questions from a finished Config.
 */
#include "config/config.hpp"

#include <utility>

#include <toml++/toml.h>

#include "config/config_values.hpp"
#include "config/env_substitution.hpp"
#include "config/toml_schema.hpp"

namespace kelto {
namespace {

// The TOML reader reports failures by exception; this is the one place they
// are caught and turned into a value.
Result<toml::table> parse_document(std::string_view text) {
    try {
        return toml::parse(text);
    } catch (const toml::parse_error& e) {
        std::string msg = "invalid TOML config: ";
        msg += e.description();
        // A position whose line is 0 carries no location, so the message then leaves out the line
        // and column.
        const auto& at = e.source().begin;
        if (at.line > 0) msg += " at line " + std::to_string(at.line) + ", column " + std::to_string(at.column);
        return Error::config(std::move(msg));
    }
}

Status resolve_postgres(const TomlPostgres& in, PostgresSettings& out) {
    // Only keys present in the table overwrite anything; an absent key keeps the PostgresSettings
    // default, such as 10 connections.
    if (in.url) out.url = *in.url;
    if (in.embedded) out.embedded = *in.embedded;
    if (in.embedded_dir) out.embedded_dir = *in.embedded_dir;
    if (in.max_connections) out.max_connections = *in.max_connections;
    if (in.acquire_timeout_secs) {
        // The full dotted key is passed so that the error names the setting, as in
        // postgres.acquire_timeout_secs.
        auto d = parse_seconds("postgres.acquire_timeout_secs", *in.acquire_timeout_secs);
        if (!d) return std::move(d).error();
        out.acquire_timeout = *d;
    }
    // Millisecond settings go straight to Duration::millis and do not pass through parse_seconds.
    if (in.statement_timeout_ms) out.statement_timeout = Duration::millis(*in.statement_timeout_ms);
    if (in.lock_timeout_ms) out.lock_timeout = Duration::millis(*in.lock_timeout_ms);
    if (in.idle_in_transaction_timeout_ms)
        out.idle_in_transaction_timeout = Duration::millis(*in.idle_in_transaction_timeout_ms);
    return ok();
}

Status resolve_queue(const TomlQueue& in, QueueSettings& out) {
    if (in.dedup_window_secs) {
        auto d = parse_seconds("queue.dedup_window_secs", *in.dedup_window_secs);
        if (!d) return std::move(d).error();
        out.dedup_window = *d;
    }
    if (in.retention_secs) {
        auto d = parse_seconds("queue.retention_secs", *in.retention_secs);
        if (!d) return std::move(d).error();
        out.retention = *d;
    }
    return ok();
}

Status resolve_blob(const TomlBlob& in, BlobSettings& out) {
    if (in.signing_secret) out.signing_secret = *in.signing_secret;
    if (in.base_url) out.base_url = *in.base_url;
    if (!in.backend) return ok();  // fs_root alone means nothing
    // Deliberately not trimmed, unlike the [backends] choices.
    const std::string kind = ascii_lower(*in.backend);
    // Because of the lowercasing, "Memory" and "MEMORY" both match, but " memory" with a space
    // reaches the error branch.
    if (kind == "postgres") {
        out.backend = BlobBackendKind::postgres();
    } else if (kind == "memory") {
        out.backend = BlobBackendKind::memory();
    } else if (kind == "fs" || kind == "filesystem") {
        if (!in.fs_root) return Error::config("blob.backend = \"fs\" requires blob.fs_root (the blob directory)");
        out.backend = BlobBackendKind::filesystem(*in.fs_root);
    } else {
        return Error::config("blob.backend must be 'postgres', 'memory', or 'fs', got " + kind);
    }
    return ok();
}

Status resolve_backends(const TomlBackends& in, Config& out) {
    if (in.default_choice) {
        // parse_backend_choice yields true for memory and false for postgres. default_memory
        // applies to every primitive that has no entry of its own.
        auto memory = parse_backend_choice("backends.default", *in.default_choice);
        if (!memory) return std::move(memory).error();
        out.backends.default_memory = *memory;
    }
    // Pairing each primitive with a pointer to its optional field lets one loop handle all eight
    // keys and build each error key from primitive_name.
    const std::pair<Primitive, const std::optional<std::string>*> keys[] = {
        {Primitive::Kv, &in.kv},         {Primitive::Queue, &in.queue},         {Primitive::Blob, &in.blob},
        {Primitive::Auth, &in.auth},     {Primitive::Config, &in.config},       {Primitive::Ratelimit, &in.ratelimit},
        {Primitive::Schedule, &in.schedule}, {Primitive::Pubsub, &in.pubsub}};
    for (const auto& [primitive, value] : keys) {
        if (!*value) continue;
        auto memory = parse_backend_choice("backends." + std::string(primitive_name(primitive)), **value);
        if (!memory) return std::move(memory).error();
        // Blob's choice is written into BlobSettings and never into backends.memory, which keeps
        // the BackendChoices rule that blob has no entry there.
        if (primitive == Primitive::Blob) {
            // An explicit choice overrides blob.backend, filesystem root and all.
            out.blob.backend = *memory ? BlobBackendKind::memory() : BlobBackendKind::postgres();
        } else {
            out.backends.memory[primitive] = *memory;
        }
    }
    return ok();
}

std::optional<Primitive> primitive_for_database_key(std::string_view key) {
    // Lowercasing makes KV and kv name the same primitive, which is why duplicates can occur in
    // [databases].
    return primitive_from_name(ascii_lower(key));
}

Status resolve_databases(const std::vector<std::pair<std::string, TomlDatabase>>& entries, Config& out) {
    // Computed once, before any entry is stored. It reads only config.postgres, so every entry
    // inherits the [postgres] pool settings.
    const DatabaseConfig inherited = system_database(out);
    // Entries come in ascending key order, so of two keys differing only in
    // case (KV and kv) the later one, kv, is the one kept.
    for (const auto& [key, entry] : entries) {
        auto primitive = primitive_for_database_key(key);
        if (!primitive)
            return Error::config("unknown primitive " + key +
                                 " in [databases]; expected one of kv, queue, blob, auth, config, ratelimit, "
                                 "schedule, pubsub");
        // The url always comes from the entry itself. The other fields replace the inherited
        // values only when the entry gives them.
        DatabaseConfig db = inherited;
        db.url = entry.url;
        if (entry.max_connections) db.max_connections = *entry.max_connections;
        if (entry.acquire_timeout_secs) {
            auto d = parse_seconds("databases." + key + ".acquire_timeout_secs", *entry.acquire_timeout_secs);
            if (!d) return std::move(d).error();
            db.acquire_timeout = *d;
        }
        if (entry.statement_timeout_ms) db.statement_timeout = Duration::millis(*entry.statement_timeout_ms);
        if (entry.lock_timeout_ms) db.lock_timeout = Duration::millis(*entry.lock_timeout_ms);
        if (entry.idle_in_transaction_timeout_ms)
            db.idle_in_transaction_timeout = Duration::millis(*entry.idle_in_transaction_timeout_ms);
        out.databases[*primitive] = std::move(db);
    }
    return ok();
}

Result<Config> resolve(const TomlConfig& doc) {
    // Starts from the member defaults, and each present table overwrites only what it sets.
    Config config;
    if (doc.postgres)
        if (auto st = resolve_postgres(*doc.postgres, config.postgres); !st) return std::move(st).error();
    if (doc.kelto && doc.kelto->namespace_name) config.namespace_name = *doc.kelto->namespace_name;
    if (doc.queue)
        if (auto st = resolve_queue(*doc.queue, config.queue); !st) return std::move(st).error();
    if (doc.ratelimit && doc.ratelimit->fail_open) config.ratelimit_fail_open = *doc.ratelimit->fail_open;
    if (doc.blob)
        if (auto st = resolve_blob(*doc.blob, config.blob); !st) return std::move(st).error();
    if (doc.backends)
        if (auto st = resolve_backends(*doc.backends, config); !st) return std::move(st).error();
    if (doc.databases)
        if (auto st = resolve_databases(*doc.databases, config); !st) return std::move(st).error();
    return config;
}

}  // namespace

// Reads variables from the process environment through process_env.
Result<Config> Config::from_toml(std::string_view text) { return from_toml(text, process_env); }

Result<Config> Config::from_toml(std::string_view text, const EnvLookup& env) {
    auto doc = parse_document(text);
    if (!doc) return std::move(doc).error();
    // Substitution works on the parsed table rather than the raw text, and it runs before the
    // schema mapping, so the schema checks see the substituted values.
    if (auto st = substitute_env(*doc, env); !st) return std::move(st).error();
    auto mapped = map_toml_schema(*doc);
    if (!mapped) return std::move(mapped).error();
    return resolve(*mapped);
}

// Copies only the pool fields of [postgres]; embedded and embedded_dir have no place in a
// DatabaseConfig.
DatabaseConfig system_database(const Config& config) {
    const PostgresSettings& pg = config.postgres;
    DatabaseConfig db;
    db.url = pg.url;
    db.max_connections = pg.max_connections;
    db.acquire_timeout = pg.acquire_timeout;
    db.statement_timeout = pg.statement_timeout;
    db.lock_timeout = pg.lock_timeout;
    db.idle_in_transaction_timeout = pg.idle_in_transaction_timeout;
    return db;
}

// For example, with default_memory true and memory holding {Queue: false}, the queue runs in
// PostgreSQL while kv, which has no entry, runs in memory.
bool uses_memory_backend(const Config& config, Primitive primitive) {
    auto it = config.backends.memory.find(primitive);
    return it != config.backends.memory.end() ? it->second : config.backends.default_memory;
}

DatabaseConfig database_config_for(const Config& config, Primitive primitive) {
    auto it = config.databases.find(primitive);
    // With no entry for the primitive, the system settings are rebuilt from config.postgres on
    // every call.
    return it != config.databases.end() ? it->second : system_database(config);
}

}  // namespace kelto
