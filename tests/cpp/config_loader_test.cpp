// Config::from_toml end to end: documents to resolved settings or to the exact
// error text. Schema mismatches are worded like a serde-style deserializer
// ("unknown field `x`, expected one of ...", "invalid type: string \"x\",
// expected u32", "invalid value: integer `-1`, expected u64", "missing field
// `url`") followed by " for key `<dotted path>` at line L, column C".
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include "config/config.hpp"
#include "support/fake_env.hpp"

namespace kelto {
namespace {

using test::fake_env;

// Every load in this file resolves ${...} against this fixed lookup, never the process
// environment, so results do not depend on the machine: PG_URL fills a URL, N holds a
// numeric-looking value that still arrives as a string, and EMPTY is set but blank.
const EnvLookup kEnv = fake_env({{"PG_URL", "postgres://u@h/db"}, {"N", "5"}, {"EMPTY", ""}});

// Each row goes through from_toml with the same fake environment, so only the document text
// differs between cases.
Result<Config> load(const std::string& text) { return Config::from_toml(text, kEnv); }

// Returns the error text of a failing load, or the marker "<loaded>" when the document loads, so a
// row that expects success can sit in the same table as failures (see the 1e-400 row). Each
// failure must also be of Kind::Config; a wrong kind is a separate test failure, but the message
// is still returned for comparison.
std::string error_of(const std::string& text) {
    auto cfg = load(text);
    if (cfg) return "<loaded>";
    EXPECT_EQ(cfg.error().kind(), Error::Kind::Config) << text;
    return cfg.error().message();
}

// Builders for expected durations; ms(2500) must equal the Duration that acquire_timeout_secs =
// 2.5 resolves to.
Duration ms(std::uint64_t v) { return Duration::millis(v); }
Duration secs(std::uint64_t v) { return Duration::seconds(v); }

// All three documents must give identical defaults: an empty text, a comment only, and every known
// table present but empty, so an empty table counts the same as an absent one.
TEST(ConfigLoaderTest, EmptyDocumentGivesEveryDefault) {
    for (const char* text : {"", "\n# nothing here\n", "[postgres]\n[kelto]\n[queue]\n[blob]\n[backends]\n[databases]\n"}) {
        auto cfg = load(text);
        ASSERT_TRUE(cfg) << cfg.error().message();
        EXPECT_EQ(cfg->postgres.url, "");
        EXPECT_FALSE(cfg->postgres.embedded);
        EXPECT_EQ(cfg->postgres.embedded_dir, ".kelto/pg");
        EXPECT_EQ(cfg->postgres.max_connections, 10u);
        EXPECT_EQ(cfg->postgres.acquire_timeout, secs(30));
        EXPECT_EQ(cfg->postgres.statement_timeout, secs(15));
        EXPECT_EQ(cfg->postgres.lock_timeout, secs(5));
        EXPECT_EQ(cfg->postgres.idle_in_transaction_timeout, secs(15));
        EXPECT_EQ(cfg->namespace_name, "");
        EXPECT_EQ(cfg->queue.dedup_window, secs(300));
        EXPECT_EQ(cfg->queue.retention, secs(604800));
        EXPECT_TRUE(cfg->ratelimit_fail_open);
        EXPECT_TRUE(cfg->blob.backend.is_postgres());
        EXPECT_FALSE(cfg->blob.signing_secret.has_value());
        EXPECT_EQ(cfg->blob.base_url, "/api/files");
        // With no backend settings, no primitive runs on memory; blob is included in the loop and
        // is also false.
        for (auto p : kAllPrimitives) EXPECT_FALSE(uses_memory_backend(*cfg, p)) << primitive_name(p);
        EXPECT_TRUE(cfg->databases.empty());
        // With no [databases] entries, pubsub falls back to the system database built from the
        // [postgres] table, whose URL is the empty default.
        EXPECT_EQ(database_config_for(*cfg, Primitive::Pubsub), system_database(*cfg));
        EXPECT_EQ(system_database(*cfg).url, "");
    }
}

// Each row: a document and what it changes relative to the defaults.
TEST(ConfigLoaderTest, DocumentsResolveToSettings) {
    // expect receives a default-constructed Config and applies only the fields the document
    // changes; the loaded config is then compared whole, so a field the row does not list that
    // moved away from its default also fails the row.
    struct Row { std::string doc; std::function<void(Config&)> expect; };
    const Row rows[] = {
        {"[postgres]\nurl = \"${PG_URL}\"\nembedded = true\nembedded_dir = \"/var/pg\"\nmax_connections = 4294967295\n",
         [](Config& c) {
             // The ${PG_URL} reference is replaced from kEnv before the value reaches the schema
             // check.
             c.postgres.url = "postgres://u@h/db";
             c.postgres.embedded = true;
             c.postgres.embedded_dir = "/var/pg";
             // 4294967295 is the largest u32, the top of the accepted range; 4294967296 is refused
             // in SchemaMismatches.
             c.postgres.max_connections = 4294967295u;
         }},
        {"postgres.url = \"dotted\"\nkelto = { namespace = \"inline\" }\n",
         [](Config& c) {
             // Dotted keys and inline tables set the same fields as [table] headers do.
             c.postgres.url = "dotted";
             c.namespace_name = "inline";
         }},
        {"\xEF\xBB\xBF[postgres]\nurl = '''\nmulti ${UNSET:-line}'''\n", [](Config& c) { c.postgres.url = "multi line"; }},
        // 0 and 1 connections pass here; client assembly rejects them.
        {"[postgres]\nmax_connections = 0\n", [](Config& c) { c.postgres.max_connections = 0; }},
        {"[postgres]\nacquire_timeout_secs = 2.5\n", [](Config& c) { c.postgres.acquire_timeout = ms(2500); }},
        {"[postgres]\nacquire_timeout_secs = 5\n", [](Config& c) { c.postgres.acquire_timeout = secs(5); }},
        {"[postgres]\nacquire_timeout_secs = -0.0\n", [](Config& c) { c.postgres.acquire_timeout = Duration::zero(); }},
        {"[postgres]\nacquire_timeout_secs = 0.1\n",
         [](Config& c) { c.postgres.acquire_timeout = Duration::nanos(100'000'000); }},
        {"[postgres]\nstatement_timeout_ms = 1500\nlock_timeout_ms = 0\nidle_in_transaction_timeout_ms = 9223372036854775807\n",
         [](Config& c) {
             // Integer millisecond keys map straight to Durations: 1500 gives 1.5 s, and 0 gives
             // zero rather than being refused.
             c.postgres.statement_timeout = ms(1500);
             c.postgres.lock_timeout = Duration::zero();
             // 9223372036854775807 ms splits into 9223372036854775 whole seconds and 807 ms, which
             // is 807,000,000 ns; building from these two parts holds the largest i64 millisecond
             // count without converting it to nanoseconds in one integer.
             c.postgres.idle_in_transaction_timeout = Duration::from_parts(9223372036854775ull, 807'000'000u);
         }},
        {"[kelto]\nnamespace = \"app\"\n[ratelimit]\nfail_open = false\n",
         [](Config& c) {
             // The [ratelimit] table's fail_open key is stored on the top-level
             // ratelimit_fail_open field.
             c.namespace_name = "app";
             c.ratelimit_fail_open = false;
         }},
        {"[queue]\ndedup_window_secs = 0\nretention_secs = 86400.5\n",
         [](Config& c) {
             // A dedup window of zero is accepted as written.
             c.queue.dedup_window = Duration::zero();
             // 86400.5 seconds becomes 86,400,500 ms, so fractional seconds keep their fraction.
             c.queue.retention = ms(86400500);
         }},
        {"[blob]\nsigning_secret = \"${EMPTY}\"\nbase_url = \"https://x/files\"\n",
         [](Config& c) {
             // ${EMPTY} is set but blank, so the secret is present as an empty string rather than
             // left unset.
             c.blob.signing_secret = "";  // blank secrets are refused only when a link is signed
             c.blob.base_url = "https://x/files";
         }},
        {"[blob]\nbackend = \"FS\"\nfs_root = \" /data/blobs\"\n",
         [](Config& c) { c.blob.backend = BlobBackendKind::filesystem(" /data/blobs"); }},
        {"[blob]\nbackend = \"FileSystem\"\nfs_root = \"\"\n",
         [](Config& c) { c.blob.backend = BlobBackendKind::filesystem(""); }},
        {"[blob]\nbackend = \"Memory\"\nfs_root = \"/ignored\"\n", [](Config& c) { c.blob.backend = BlobBackendKind::memory(); }},
        {"[blob]\nfs_root = \"/ignored\"\n", [](Config&) {}},
        {"[blob]\nbackend = \"postgres\"\n", [](Config&) {}},
        // backends.blob overrides blob.backend, dropping the filesystem root.
        {"[blob]\nbackend = \"fs\"\nfs_root = \"/d\"\n[backends]\nblob = \"memory\"\n",
         [](Config& c) { c.blob.backend = BlobBackendKind::memory(); }},
        {"[blob]\nbackend = \"fs\"\nfs_root = \"/d\"\n[backends]\nblob = \"postgres\"\n", [](Config&) {}},
        // The default never applies to blob.
        {"[backends]\ndefault = \"memory\"\n", [](Config& c) { c.backends.default_memory = true; }},
        {"[backends]\ndefault = \"memory\"\nqueue = \"postgres\"\n",
         [](Config& c) {
             // The default turns on memory for every primitive not named, and queue is pinned back
             // to postgres.
             c.backends.default_memory = true;
             // An explicit postgres choice is stored as false in the map, not left out, so the
             // expected config must hold the entry too.
             c.backends.memory[Primitive::Queue] = false;
         }},
        {"[backends]\nkv = \" Memory \"\npubsub = \"POSTGRES\"\n",
         [](Config& c) {
             // Choices are trimmed and matched without case: " Memory " selects memory and
             // "POSTGRES" selects postgres, stored as false.
             c.backends.memory[Primitive::Kv] = true;
             c.backends.memory[Primitive::Pubsub] = false;
         }},
        {"[backends]\nauth = \"memory\"\nconfig = \"memory\"\nratelimit = \"memory\"\nschedule = \"memory\"\n",
         [](Config& c) {
             // Each of these four primitives accepts its own backends key and lands in the same
             // per-primitive map.
             for (auto p : {Primitive::Auth, Primitive::Config, Primitive::Ratelimit, Primitive::Schedule})
                 c.backends.memory[p] = true;
         }},
        // An entry inherits every setting it leaves out from the resolved [postgres] table.
        {"[postgres]\nurl = \"sys\"\nmax_connections = 7\nlock_timeout_ms = 250\n"
         "[databases.KV]\nurl = \"kvdb\"\nacquire_timeout_secs = 1.25\nstatement_timeout_ms = 10\n",
         [](Config& c) {
             // The [postgres] values here become the base that the KV entry inherits from.
             c.postgres.url = "sys";
             c.postgres.max_connections = 7;
             c.postgres.lock_timeout = ms(250);
             // The expected entry starts as a copy of the resolved system settings (url "sys", 7
             // connections, 250 ms lock timeout) and overrides only the three keys the entry sets,
             // so its lock timeout stays 250 ms and its pool size 7.
             DatabaseConfig db = system_database(c);
             db.url = "kvdb";
             db.acquire_timeout = ms(1250);
             db.statement_timeout = ms(10);
             // The table name "KV" is matched without case and stored under Primitive::Kv.
             c.databases[Primitive::Kv] = db;
         }},
        {"[databases.queue]\nurl = \"q\"\nmax_connections = 2\nlock_timeout_ms = 0\nidle_in_transaction_timeout_ms = 1\n"
         "[databases.Blob]\nurl = \"\"\n",
         [](Config& c) {
             // Without a [postgres] table the entry inherits plain defaults, so the expected value
             // starts from a default DatabaseConfig.
             DatabaseConfig q;
             q.url = "q";
             q.max_connections = 2;
             q.lock_timeout = Duration::zero();
             q.idle_in_transaction_timeout = ms(1);
             c.databases[Primitive::Queue] = q;
             DatabaseConfig b;
             b.url = "";  // blank entry URLs are refused at client assembly
             // "Blob" is matched without case like "KV" above.
             c.databases[Primitive::Blob] = b;
         }},
        // Keys differing only in case: the later in byte order (kv after KV) is kept.
        {"[databases.kv]\nurl = \"lower\"\n[databases.KV]\nurl = \"upper\"\n",
         [](Config& c) {
             // Both spellings name Primitive::Kv, so only one entry survives, carrying the url of
             // the table kept.
             DatabaseConfig db;
             db.url = "lower";
             c.databases[Primitive::Kv] = db;
         }},
    };
    // Each row loads its document, builds the expected config from defaults and compares the two
    // whole.
    for (const auto& r : rows) {
        auto cfg = load(r.doc);
        ASSERT_TRUE(cfg) << r.doc << "\n -> " << cfg.error().message();
        Config expected;
        r.expect(expected);
        // One equality over the whole Config, so a failure names the document but not the field
        // that differs.
        EXPECT_TRUE(*cfg == expected) << r.doc;
    }
}

// Backend choices are asked through uses_memory_backend, and the pubsub database through
// database_config_for.
TEST(ConfigLoaderTest, ChoicesAndPubsubDatabase) {
    auto cfg = load("[backends]\ndefault = \"memory\"\nqueue = \"postgres\"\n[blob]\nbackend = \"fs\"\nfs_root = \"/b\"\n");
    ASSERT_TRUE(cfg);
    for (auto p : kAllPrimitives) {
        if (p == Primitive::Blob) continue;
        // The memory default reaches every primitive except queue, pinned to postgres; blob is
        // skipped because the default never applies to it and it follows blob.backend instead.
        EXPECT_EQ(uses_memory_backend(*cfg, p), p != Primitive::Queue) << primitive_name(p);
    }
    // blob.backend = "fs" keeps the root it was given.
    EXPECT_EQ(cfg->blob.backend.fs_root(), "/b");

    auto with_pubsub = load("[postgres]\nurl = \"sys\"\n[databases.PubSub]\nurl = \"ps\"\nmax_connections = 3\n");
    ASSERT_TRUE(with_pubsub);
    // A PubSub entry is matched without case and used for pubsub directly.
    DatabaseConfig ps = database_config_for(*with_pubsub, Primitive::Pubsub);
    EXPECT_EQ(ps.url, "ps");
    EXPECT_EQ(ps.max_connections, 3u);
    // The entry leaves acquire_timeout_secs out, so it inherits the 30 s default through the
    // system table.
    EXPECT_EQ(ps.acquire_timeout, secs(30));

    // Only a kv entry exists here, so pubsub still gets the system database, with its url "sys"
    // and 4 connections.
    auto without = load("[postgres]\nurl = \"sys\"\nmax_connections = 4\n[databases.kv]\nurl = \"kv\"\n");
    ASSERT_TRUE(without);
    EXPECT_EQ(database_config_for(*without, Primitive::Pubsub), system_database(*without));
    EXPECT_EQ(database_config_for(*without, Primitive::Pubsub).url, "sys");
    EXPECT_EQ(database_config_for(*without, Primitive::Pubsub).max_connections, 4u);
}

// Parse failures carry this prefix followed by the TOML reader's own message and position.
TEST(ConfigLoaderTest, TomlSyntaxErrors) {
    const std::string p = "invalid TOML config: ";
    // The value is missing at end of input: four characters, then end of file at column 5.
    EXPECT_EQ(error_of("a = "), p + "Error while parsing key-value pair: encountered end-of-file at line 1, column 5");
    EXPECT_EQ(error_of("[postgres]\nurl = \"a\"\nurl = \"b\"\n"),
              p + "Error while parsing key-value pair: cannot redefine existing string 'url' at line 3, column 7");
    EXPECT_EQ(error_of("[blob]\n[blob]\n"),
              p + "Error while parsing table header: cannot redefine existing table 'blob' at line 2, column 1");
    // Twenty digits exceed 64 bits, so the reader refuses the number before the u32 range check in
    // SchemaMismatches is reached.
    EXPECT_EQ(error_of("[postgres]\nmax_connections = 99999999999999999999\n"),
              p + "Error while parsing decimal integer: '99999999999999999999' is not representable in 64 bits "
                  "at line 2, column 39");
    // The byte 0xff cannot occur in UTF-8, and the document is refused while parsing.
    EXPECT_EQ(error_of("[kelto]\nnamespace = \"a\xff\"\n"), p + "Encountered invalid utf-8 sequence at line 2, column 14");
    // The explicit length of 30 keeps the embedded NUL and the text after it, which a plain C
    // string would cut off at the NUL.
    EXPECT_EQ(error_of(std::string("[kelto]\nnamespace = \"a\"\0b = 1\n", 30)),
              p + "Error while parsing key-value pair: expected a comment or whitespace, saw '\\u0000' at line 2, "
                  "column 16");
    // The reader bounds nesting, which also bounds the depth of the substitution walk.
    EXPECT_EQ(error_of("a = " + std::string(300, '[') + std::string(300, ']')),
              p + "Error while parsing value: exceeded maximum nested value depth of 256 (TOML_MAX_NESTED_VALUES) at "
                  "line 1, column 261");
    // Parsing comes first: an unset variable elsewhere is not reached.
    EXPECT_EQ(error_of("[kelto]\nnamespace = \"${UNSET}\"\n=\n").rfind(p, 0), 0u);
}

// Every row's message is checked after this common prefix, which the loop at the end prepends.
TEST(ConfigLoaderTest, SchemaMismatches) {
    // Schema errors all start with this prefix, which separates them from parse and resolution
    // errors.
    const std::string p = "config does not match the expected schema: ";
    struct Row { std::string doc; std::string message; };
    const Row rows[] = {
        {"[postgres]\nmax_connections = 4294967296\n",
         "invalid value: integer `4294967296`, expected u32 for key `postgres.max_connections` at line 2, column 19"},
        {"[postgres]\nmax_connections = -1\n",
         "invalid value: integer `-1`, expected u32 for key `postgres.max_connections` at line 2, column 19"},
        {"[postgres]\nmax_connections = 1.5\n",
         "invalid type: floating point `1.5`, expected u32 for key `postgres.max_connections` at line 2, column 19"},
        // A reference always yields a string, whatever the variable holds.
        {"[postgres]\nmax_connections = \"${N}\"\n",
         "invalid type: string \"5\", expected u32 for key `postgres.max_connections` at line 2, column 19"},
        {"[postgres]\nstatement_timeout_ms = -1\n",
         "invalid value: integer `-1`, expected u64 for key `postgres.statement_timeout_ms` at line 2, column 24"},
        {"[postgres]\nlock_timeout_ms = 1.5\n",
         "invalid type: floating point `1.5`, expected u64 for key `postgres.lock_timeout_ms` at line 2, column 19"},
        {"[postgres]\nidle_in_transaction_timeout_ms = 2.0\n",
         "invalid type: floating point `2.0`, expected u64 for key `postgres.idle_in_transaction_timeout_ms` at line 2, "
         "column 34"},
        {"[postgres]\nacquire_timeout_secs = \"30\"\n",
         "invalid type: string \"30\", expected f64 for key `postgres.acquire_timeout_secs` at line 2, column 24"},
        {"[postgres]\nembedded = \"true\"\n",
         "invalid type: string \"true\", expected a boolean for key `postgres.embedded` at line 2, column 12"},
        {"[postgres]\nurl = { host = \"h\" }\n",
         "invalid type: map, expected a string for key `postgres.url` at line 2, column 7"},
        {"[kelto]\nnamespace = [\"a\"]\n",
         "invalid type: sequence, expected a string for key `kelto.namespace` at line 2, column 13"},
        {"[kelto]\nnamespace = 1979-05-27\n",
         "invalid type: datetime `1979-05-27`, expected a string for key `kelto.namespace` at line 2, column 13"},
        {"[blob]\nbackend = true\n",
         "invalid type: boolean `true`, expected a string for key `blob.backend` at line 2, column 11"},
        {"[queue]\nretention_secs = [1]\n",
         "invalid type: sequence, expected f64 for key `queue.retention_secs` at line 2, column 18"},
        {"[ratelimit]\nfail_open = \"yes\\n\"\n",
         "invalid type: string \"yes\\n\", expected a boolean for key `ratelimit.fail_open` at line 2, column 13"},
        // Tables of the wrong type name their record.
        {"postgres = \"x\"\n", "invalid type: string \"x\", expected struct TomlPostgres for key `postgres` at line 1, column 12"},
        {"[[postgres]]\n", "invalid type: sequence, expected struct TomlPostgres for key `postgres` at line 1, column 1"},
        {"kelto = 1\n", "invalid type: integer `1`, expected struct TomlKelto for key `kelto` at line 1, column 9"},
        {"queue = 1.0\n", "invalid type: floating point `1.0`, expected struct TomlQueue for key `queue` at line 1, column 9"},
        {"ratelimit = true\n",
         "invalid type: boolean `true`, expected struct TomlRatelimit for key `ratelimit` at line 1, column 13"},
        {"blob = \"fs\"\n", "invalid type: string \"fs\", expected struct TomlBlob for key `blob` at line 1, column 8"},
        {"backends = \"memory\"\n",
         "invalid type: string \"memory\", expected struct TomlBackends for key `backends` at line 1, column 12"},
        {"databases = 5\n", "invalid type: integer `5`, expected a map for key `databases` at line 1, column 13"},
        {"[databases]\nkv = \"postgres://h\"\n",
         "invalid type: string \"postgres://h\", expected struct TomlDatabase for key `databases.kv` at line 2, column 6"},
        // Unknown keys are named with the accepted ones, in their documented order.
        {"[postgress]\nurl = \"\"\n",
         "unknown field `postgress`, expected one of `postgres`, `kelto`, `queue`, `ratelimit`, `blob`, `backends`, "
         "`databases` for key `postgress` at line 1, column 2"},
        {"[postgres]\nmax_conns = 5\n",
         "unknown field `max_conns`, expected one of `url`, `embedded`, `embedded_dir`, `max_connections`, "
         "`acquire_timeout_secs`, `statement_timeout_ms`, `lock_timeout_ms`, `idle_in_transaction_timeout_ms` "
         "for key `postgres.max_conns` at line 2, column 1"},
        {"[kelto]\nNamespace = \"a\"\n",
         "unknown field `Namespace`, expected `namespace` for key `kelto.Namespace` at line 2, column 1"},
        {"[queue]\nretention = 1\n",
         "unknown field `retention`, expected `dedup_window_secs` or `retention_secs` for key `queue.retention` at line "
         "2, column 1"},
        {"[ratelimit]\nfailopen = true\n",
         "unknown field `failopen`, expected `fail_open` for key `ratelimit.failopen` at line 2, column 1"},
        {"[blob]\nroot = \"/x\"\n",
         "unknown field `root`, expected one of `backend`, `fs_root`, `signing_secret`, `base_url` for key `blob.root` "
         "at line 2, column 1"},
        {"[backends]\nblobs = \"memory\"\n",
         "unknown field `blobs`, expected one of `default`, `kv`, `queue`, `blob`, `auth`, `config`, `ratelimit`, "
         "`schedule`, `pubsub` for key `backends.blobs` at line 2, column 1"},
        {"[databases.kv]\nuri = \"x\"\n",
         "unknown field `uri`, expected one of `url`, `max_connections`, `acquire_timeout_secs`, `statement_timeout_ms`, "
         "`lock_timeout_ms`, `idle_in_transaction_timeout_ms` for key `databases.kv.uri` at line 2, column 1"},
        {"[databases.kv]\nmax_connections = 3\n", "missing field `url` for key `databases.kv` at line 1, column 1"},
        {"[databases.\"my db\"]\nurl = 1\n",
         "invalid type: integer `1`, expected a string for key `databases.\"my db\".url` at line 2, column 7"},
        {"[databases.kv]\nurl = \"x\"\nmax_connections = 4294967296\n",
         "invalid value: integer `4294967296`, expected u32 for key `databases.kv.max_connections` at line 3, column 19"},
        {"[databases.kv]\nurl = \"x\"\nlock_timeout_ms = -5\n",
         "invalid value: integer `-5`, expected u64 for key `databases.kv.lock_timeout_ms` at line 3, column 19"},
        // First mismatch in ascending key order, not file order: blob < postgres.
        {"[postgres]\nmax_connections = \"x\"\n[blob]\nbackend = 1\n",
         "invalid type: integer `1`, expected a string for key `blob.backend` at line 4, column 11"},
        {"[postgres]\nurl = 1\nembedded = 1\n",
         "invalid type: integer `1`, expected a boolean for key `postgres.embedded` at line 3, column 12"},
        // A missing url is reported after the entry's other keys.
        {"[databases.kv]\nmax_connections = \"x\"\n",
         "invalid type: string \"x\", expected u32 for key `databases.kv.max_connections` at line 2, column 19"},
        // Schema errors come before resolution errors.
        {"[postgres]\nacquire_timeout_secs = -1\nfoo = 1\n",
         "unknown field `foo`, expected one of `url`, `embedded`, `embedded_dir`, `max_connections`, "
         "`acquire_timeout_secs`, `statement_timeout_ms`, `lock_timeout_ms`, `idle_in_transaction_timeout_ms` "
         "for key `postgres.foo` at line 3, column 1"},
    };
    // Each document must fail with exactly its message after the schema prefix.
    for (const auto& r : rows) EXPECT_EQ(error_of(r.doc), p + r.message) << r.doc;
}

// The unknown key foo is never reported: its ${UNSET} reference fails first, and that error has no
// schema prefix.
TEST(ConfigLoaderTest, SubstitutionComesBeforeTheSchema) {
    EXPECT_EQ(error_of("[postgres]\nfoo = \"${UNSET}\"\n"),
              "config references ${UNSET} but UNSET is not set in the environment (use ${UNSET:-default} to supply a "
              "fallback)");
    // ${A:-x} resolves, then ${B has no closing brace; the message quotes the whole value as
    // written, not the part substituted so far.
    EXPECT_EQ(error_of("[blob]\nbase_url = \"${A:-x} ${B\"\n"), "unterminated `${` in config value: ${A:-x} ${B");
}

// These documents pass the schema and fail while resolving values, with messages that carry no
// prefix.
TEST(ConfigLoaderTest, ResolutionErrors) {
    // Both shared message middles are joined with the key in front and the offending value after.
    const std::string secs_msg = " must be a non-negative number of seconds, got ";
    const std::string choice_msg = " must be 'postgres' or 'memory', got ";
    struct Row { std::string doc; std::string message; };
    const Row rows[] = {
        {"[postgres]\nacquire_timeout_secs = -1\n", "postgres.acquire_timeout_secs" + secs_msg + "-1"},
        {"[postgres]\nacquire_timeout_secs = nan\n", "postgres.acquire_timeout_secs" + secs_msg + "NaN"},
        {"[postgres]\nacquire_timeout_secs = -inf\n", "postgres.acquire_timeout_secs" + secs_msg + "-inf"},
        {"[postgres]\nacquire_timeout_secs = +inf\n", "postgres.acquire_timeout_secs" + secs_msg + "inf"},
        {"[postgres]\nacquire_timeout_secs = 18446744073709551616.0\n",
         "postgres.acquire_timeout_secs" + secs_msg + "18446744073709552000"},
        {"[postgres]\nacquire_timeout_secs = 1e-400\n", "<loaded>"},  // underflows to zero while parsing
        {"[queue]\ndedup_window_secs = -0.5\nretention_secs = -2\n", "queue.dedup_window_secs" + secs_msg + "-0.5"},
        {"[queue]\nretention_secs = -2e-3\n", "queue.retention_secs" + secs_msg + "-0.002"},
        {"[blob]\nbackend = \"fs\"\n", "blob.backend = \"fs\" requires blob.fs_root (the blob directory)"},
        {"[blob]\nbackend = \"Filesystem\"\n", "blob.backend = \"fs\" requires blob.fs_root (the blob directory)"},
        {"[blob]\nbackend = \" fs\"\nfs_root = \"/x\"\n", "blob.backend must be 'postgres', 'memory', or 'fs', got  fs"},
        {"[blob]\nbackend = \"Disk\"\n", "blob.backend must be 'postgres', 'memory', or 'fs', got disk"},
        {"[blob]\nbackend = \"\"\n", "blob.backend must be 'postgres', 'memory', or 'fs', got "},
        // blob.backend is judged before backends.blob can override it.
        {"[blob]\nbackend = \"disk\"\n[backends]\nblob = \"memory\"\n",
         "blob.backend must be 'postgres', 'memory', or 'fs', got disk"},
        {"[backends]\nkv = \"mem\"\n", "backends.kv" + choice_msg + "mem"},
        {"[backends]\ndefault = \"\"\n", "backends.default" + choice_msg},
        {"[backends]\nblob = \" FS \"\n", "backends.blob" + choice_msg + "fs"},
        // Primitives are checked in the fixed order kv, queue, blob, auth, ...
        {"[backends]\npubsub = \"x\"\nauth = \"y\"\nqueue = \"z\"\n", "backends.queue" + choice_msg + "z"},
        {"[backends]\ndefault = \"d\"\nkv = \"k\"\n", "backends.default" + choice_msg + "d"},
        {"[databases.kv2]\nurl = \"x\"\n",
         "unknown primitive kv2 in [databases]; expected one of kv, queue, blob, auth, config, ratelimit, schedule, pubsub"},
        {"[databases.\" kv\"]\nurl = \"x\"\n",
         "unknown primitive  kv in [databases]; expected one of kv, queue, blob, auth, config, ratelimit, schedule, "
         "pubsub"},
        {"[databases.Queue]\nurl = \"x\"\nacquire_timeout_secs = -3\n",
         "databases.Queue.acquire_timeout_secs" + secs_msg + "-3"},
        // Steps run in order: the system table before the blob settings, those before the backends.
        {"[blob]\nbackend = \"x\"\n[postgres]\nacquire_timeout_secs = -1\n", "postgres.acquire_timeout_secs" + secs_msg + "-1"},
        {"[backends]\nkv = \"x\"\n[blob]\nbackend = \"y\"\n", "blob.backend must be 'postgres', 'memory', or 'fs', got y"},
        {"[databases.nope]\nurl = \"x\"\n[backends]\nkv = \"x\"\n", "backends.kv" + choice_msg + "x"},
    };
    // Compared without any prefix; the 1e-400 row expects "<loaded>" from error_of.
    for (const auto& r : rows) EXPECT_EQ(error_of(r.doc), r.message) << r.doc;
}

// Each test gets its own fresh directory under /tmp, made in SetUp and removed in TearDown.
class ConfigFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the XXXXXX suffix in place, so the template must be a writable array
        // rather than a string literal.
        char tmpl[] = "/tmp/kelto-config-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    // remove_all deletes the directory and everything written into it, including the FIFO.
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string dir_;
};

TEST_F(ConfigFileTest, ReadsTheFileOrSaysWhyNot) {
    const std::string path = dir_ + "/kelto.toml";
    // The temporary ofstream is flushed and closed at the end of this statement, before from_path
    // reads the file.
    std::ofstream(path) << "[kelto]\nnamespace = \"from-file\"\n";
    auto cfg = Config::from_path(path);
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(cfg->namespace_name, "from-file");

    // A missing file ends in a Config error whose text ends with the system's description of the
    // failure.
    auto missing = Config::from_path(dir_ + "/absent.toml");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), Error::Kind::Config);
    EXPECT_EQ(missing.error().message(),
              "could not read config file " + dir_ + "/absent.toml: No such file or directory");

    // Naming a directory fails the same way, with the directory error text.
    auto directory = Config::from_path(dir_);
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error().message(), "could not read config file " + dir_ + ": Is a directory");

    // An unterminated table header reaches the parser, so the error carries the TOML prefix.
    std::ofstream(dir_ + "/bad.toml") << "[kelto\n";
    auto bad = Config::from_path(dir_ + "/bad.toml");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message().rfind("invalid TOML config: ", 0), 0u) << bad.error().message();
}

// Paths that are not configuration files end in a Config error, never in a
// read without end, a wait for ever or another file.
TEST_F(ConfigFileTest, RefusesWhatIsNoConfigurationFile) {
    // Both devices never end, so reading stops at the 1 MiB cap and fails rather than reading for
    // ever.
    for (const char* device : {"/dev/zero", "/dev/urandom"}) {
        auto endless = Config::from_path(device);
        ASSERT_FALSE(endless) << device;
        EXPECT_EQ(endless.error().message(),
                  std::string("could not read config file ") + device + ": larger than 1 MiB, which no configuration file is");
    }

    std::ofstream(dir_ + "/a") << "[kelto]\nnamespace = \"a\"\n";
    // The explicit length of 8 keeps the NUL inside the path; the path is refused outright, and in
    // the message a space stands where the NUL was.
    auto cut = Config::from_path(dir_ + std::string("/a\0.toml", 8));
    ASSERT_FALSE(cut);  // not the file "a"
    EXPECT_EQ(cut.error().message(), "could not read config file " + dir_ + "/a .toml: the path contains a NUL byte");

    // A FIFO with no writer behind it; mode 0600 lets this test open it.
    const std::string fifo = dir_ + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto unwritten = Config::from_path(fifo);  // at once, as an empty file (before: a wait for a writer)
    ASSERT_TRUE(unwritten) << unwritten.error().message();
    // The FIFO reads as an empty document, so the result equals the all-defaults config.
    EXPECT_EQ(*unwritten, *Config::from_toml(""));
}

}  // namespace
}  // namespace kelto
