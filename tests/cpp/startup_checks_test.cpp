/*
 * Checks that the startup check accepts or rejects each configuration text with one exact message.
 * Every row must parse, so each failure comes from check_startup_config, and an empty want means
 * the check passes.
 */
#include <gtest/gtest.h>

#include "lib/startup_checks.hpp"

namespace kelto {
namespace {

TEST(StartupChecksTest, Table) {
    // With no postgres section, or with a blank URL, the connection string is reported empty. An
    // embedded database needs no URL, even a blank one.
    const std::string empty_url = "configuration error: postgres connection string is empty (set the connection URL "
                                  "for this database)";
    // Shared tail of the message for a migrated database whose pool allows only one connection.
    const std::string two = " max_connections must be >= 2: Kelto migrates this database at startup, holding one "
                            "connection for the migration lock while a second runs the SQL";
    struct Row { const char* toml; std::string want; };
    // The blank-URL row with max_connections = 0 shows the empty URL is reported before the pool
    // size. A kv database on the same URL as postgres may keep one connection, while a distinct
    // URL needs two, even beside an embedded postgres. A blank queue URL is rejected even with the
    // memory backend.
    const Row rows[] = {
        {"[postgres]\nurl = 'postgres://h/db'", ""},
        {"[postgres]\nembedded = true", ""},
        {"[postgres]\nembedded = true\nurl = '  '", ""},
        {"", empty_url},
        {"[postgres]\nurl = '  '\nmax_connections = 0", empty_url},
        {"[postgres]\nembedded = true\nmax_connections = 1", "configuration error: postgres" + two},
        {"[postgres]\nurl = 'x'\nmax_connections = 0", "configuration error: postgres max_connections must be >= 1"},
        {"[postgres]\nurl = 'x'\n[backends]\nqueue = 'memory'\n[databases.queue]\nurl = ' '",
         "configuration error: queue connection string is empty (set the connection URL for this database)"},
        {"[postgres]\nurl = 'x'\n[databases.kv]\nurl = 'x'\nmax_connections = 1", ""},
        {"[postgres]\nurl = 'x'\n[databases.kv]\nurl = 'y'\nmax_connections = 1", "configuration error: kv" + two},
        {"[postgres]\nembedded = true\n[databases.kv]\nurl = 'y'\nmax_connections = 1", "configuration error: kv" + two},
        {"[postgres]\nurl = 'x'\n[databases.kv]\nurl = 'y'\nmax_connections = 0",
         "configuration error: kv max_connections must be >= 1"},
        {"[postgres]\nurl = 'x'\n[kelto]\nnamespace = 'a:b'",
         "configuration error: namespace must not contain ':' (it is the reserved namespace separator)"},
        {"[postgres]\nurl = 'x'\n[kelto]\nnamespace = ''", ""},
        {"[postgres]\nurl = 'x'\n[blob]\nsigning_secret = '   '",
         "configuration error: blob.signing_secret must not be empty or whitespace"},
        {"[postgres]\nurl = 'x'\n[blob]\nbackend = 'fs'\nfs_root = ''",
         "configuration error: filesystem blob backend requires a non-empty root directory"},
    };
    for (const auto& r : rows) {
        auto cfg = Config::from_toml(r.toml);
        ASSERT_TRUE(cfg) << r.toml << ": " << cfg.error().display();
        auto st = check_startup_config(*cfg);
        // Success compares as the empty string, so passing and failing rows share one expectation.
        EXPECT_EQ(st ? std::string() : st.error().display(), r.want) << r.toml;
    }
}

}  // namespace
}  // namespace kelto
