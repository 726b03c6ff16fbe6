// The validated, resolved contents of kelto.toml.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/database_config.hpp"
#include "common/duration.hpp"
#include "common/error.hpp"
#include "common/primitive.hpp"
#include "config/blob_backend_kind.hpp"
#include "config/env_source.hpp"

namespace kelto {

// [postgres]: the system database and, when embedded, where its server lives.
struct PostgresSettings {
    std::string url;
    bool embedded = false;
    std::string embedded_dir = ".kelto/pg";
    std::uint32_t max_connections = 10;
    Duration acquire_timeout = Duration::seconds(30);
    Duration statement_timeout = Duration::seconds(15);
    Duration lock_timeout = Duration::seconds(5);
    Duration idle_in_transaction_timeout = Duration::seconds(15);

    bool operator==(const PostgresSettings&) const = default;
};

struct QueueSettings {
    Duration dedup_window = Duration::seconds(300);
    Duration retention = Duration::seconds(604800);

    bool operator==(const QueueSettings&) const = default;
};

struct BlobSettings {
    BlobBackendKind backend = BlobBackendKind::postgres();
    std::optional<std::string> signing_secret;
    std::string base_url = "/api/files";

    bool operator==(const BlobSettings&) const = default;
};

// Memory-or-PostgreSQL per primitive. Blob never has an entry: its choice is
// folded into BlobSettings::backend.
struct BackendChoices {
    bool default_memory = false;
    std::map<Primitive, bool> memory;

    bool operator==(const BackendChoices&) const = default;
};

struct Config {
    PostgresSettings postgres;
    std::string namespace_name;  // kelto.namespace
    QueueSettings queue;
    bool ratelimit_fail_open = true;
    BlobSettings blob;
    BackendChoices backends;
    // [databases.<primitive>]: pools of their own for single primitives.
    std::map<Primitive, DatabaseConfig> databases;

    bool operator==(const Config&) const = default;

    // Parses, substitutes ${VAR} references from the process environment,
    // checks the schema and resolves defaults. Fails with the first
    // Error::Config met. Reads no file; thread-safe (reads the environment).
    static Result<Config> from_toml(std::string_view text);
    // The same with another source of variables (tests, embedders).
    static Result<Config> from_toml(std::string_view text, const EnvLookup& env);
    // Reads the file at `path` (blocking) and hands its bytes to from_toml.
    // Fails with Error::Config "could not read config file <path>: <why>"
    // (the system's text; a NUL in the path; a file over 1 MiB, such as a
    // device that never ends) or any from_toml error. A FIFO without a
    // writer reads as empty. Thread-safe.
    static Result<Config> from_path(const std::string& path);
};

// The pool settings of the [postgres] table. Never fails; thread-safe.
DatabaseConfig system_database(const Config& config);

// True when `primitive` runs in memory: its own choice if given, else the
// default. Not meant for blob, which follows BlobSettings::backend alone.
// Never fails; thread-safe.
bool uses_memory_backend(const Config& config, Primitive primitive);

// The primitive's entry of [databases] when there is one, else the system
// pool settings. Never fails; thread-safe.
DatabaseConfig database_config_for(const Config& config, Primitive primitive);

}  // namespace kelto
