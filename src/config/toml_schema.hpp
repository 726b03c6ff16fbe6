// The shape kelto.toml must have: one record per table, each field optional
// unless said otherwise, and the mapping of a parsed document onto them.
// Every mismatch is one sentence of a fixed shape, naming the field and what
// was expected in the schema's own type names (u32, u64, string, ...), so a
// message reads the same whichever key it is about:
//   unknown field `foo`, expected one of `url`, `embedded`, ...
//   invalid type: string "x", expected u32
//   invalid value: integer `-1`, expected u64
//   missing field `url`
// followed by " for key `<dotted path>` at line L, column C".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <toml++/toml.h>

#include "common/error.hpp"

namespace kelto {

struct TomlPostgres {
    std::optional<std::string> url;
    std::optional<bool> embedded;
    std::optional<std::string> embedded_dir;
    std::optional<std::uint32_t> max_connections;
    std::optional<double> acquire_timeout_secs;
    std::optional<std::uint64_t> statement_timeout_ms;
    std::optional<std::uint64_t> lock_timeout_ms;
    std::optional<std::uint64_t> idle_in_transaction_timeout_ms;
};

struct TomlKelto {
    std::optional<std::string> namespace_name;  // key `namespace`
};

struct TomlQueue {
    std::optional<double> dedup_window_secs;
    std::optional<double> retention_secs;
};

struct TomlRatelimit {
    std::optional<bool> fail_open;
};

struct TomlBlob {
    std::optional<std::string> backend;
    std::optional<std::string> fs_root;
    std::optional<std::string> signing_secret;
    std::optional<std::string> base_url;
};

struct TomlBackends {
    std::optional<std::string> default_choice;  // key `default`
    std::optional<std::string> kv;
    std::optional<std::string> queue;
    std::optional<std::string> blob;
    std::optional<std::string> auth;
    std::optional<std::string> config;
    std::optional<std::string> ratelimit;
    std::optional<std::string> schedule;
    std::optional<std::string> pubsub;
};

struct TomlDatabase {
    std::string url;  // required
    std::optional<std::uint32_t> max_connections;
    std::optional<double> acquire_timeout_secs;
    std::optional<std::uint64_t> statement_timeout_ms;
    std::optional<std::uint64_t> lock_timeout_ms;
    std::optional<std::uint64_t> idle_in_transaction_timeout_ms;
};

struct TomlConfig {
    std::optional<TomlPostgres> postgres;
    std::optional<TomlKelto> kelto;
    std::optional<TomlQueue> queue;
    std::optional<TomlRatelimit> ratelimit;
    std::optional<TomlBlob> blob;
    std::optional<TomlBackends> backends;
    // `[databases.<key>]` entries, keys as written, in ascending byte order.
    std::optional<std::vector<std::pair<std::string, TomlDatabase>>> databases;
};

// Maps the document root onto TomlConfig. Tables are walked in ascending key
// order and the first mismatch wins; a missing required field is reported
// after the other keys of its table. Fails with Error::Config "config does not
// match the expected schema: ...". Pure: thread-safe on a document nobody mutates.
Result<TomlConfig> map_toml_schema(const toml::table& root);

}  // namespace kelto
