// Host names are resolved before libpq sees them, keeping each name for TLS
// and messages beside the addresses it stands for.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "pg/host_lookup.hpp"

namespace kelto::pg {
namespace {

std::map<std::string, std::string> as_map(const ConnParams& p) { return {p.begin(), p.end()}; }

TEST(PgHostLookupTest, OnlyNamesAreLookedUp) {
    struct Case {
        ConnParams params;
        bool lookup;
    } cases[] = {
        {{{"host", "127.0.0.1"}}, false},
        {{{"host", "::1"}}, false},
        {{{"host", "/var/run/postgresql"}}, false},
        {{{"host", "localhost"}, {"hostaddr", "127.0.0.1"}}, false},  // the caller chose the address
        {{{"host", "localhost"}}, true},
        {{{"host", "127.0.0.1,localhost"}}, true},
    };
    for (const auto& c : cases) EXPECT_EQ(needs_host_lookup(c.params), c.lookup) << c.params[0].second;
}

TEST(PgHostLookupTest, TheEnvironmentStandsInForSettingsLeftOut) {
    struct Case {
        ConnParams params;
        LibpqEnvironment env;
        bool lookup;
    } cases[] = {
        {{}, {"localhost", std::nullopt, std::nullopt}, true},                 // PGHOST is a name
        {{}, {"localhost", "127.0.0.1", std::nullopt}, false},                 // PGHOSTADDR chose the address
        {{{"host", "127.0.0.1"}}, {"localhost", std::nullopt, std::nullopt}, false},  // the URL's host wins
        {{}, {"/var/run/postgresql", std::nullopt, std::nullopt}, false},
        {{}, {}, false},  // libpq's default: its socket directory
    };
    for (const auto& c : cases) EXPECT_EQ(needs_host_lookup(c.params, c.env), c.lookup) << c.env.host.value_or("-");

    auto r = resolve_hosts({{"dbname", "d"}}, {"localhost", std::nullopt, "5433"});
    ASSERT_TRUE(r) << r.error().message;
    auto m = as_map(*r);
    EXPECT_EQ(m["host"].rfind("localhost", 0), 0u) << m["host"];
    EXPECT_NE(m["hostaddr"], "");
    EXPECT_EQ(m.count("port"), 0u);  // one port for every address: libpq still takes it from PGPORT
}

TEST(PgHostLookupTest, EachNameIsRepeatedForEveryAddressWithItsPort) {
    auto r = resolve_hosts({{"host", "127.0.0.1,localhost"}, {"port", "5433,5434"}, {"dbname", "d"}});
    ASSERT_TRUE(r) << r.error().message;
    auto m = as_map(*r);
    auto hosts = m["host"], addrs = m["hostaddr"], ports = m["port"];
    EXPECT_EQ(hosts.rfind("127.0.0.1,localhost", 0), 0u) << hosts;
    EXPECT_EQ(addrs.rfind("127.0.0.1,", 0), 0u) << addrs;
    EXPECT_EQ(ports.rfind("5433,5434", 0), 0u) << ports;
    // As many entries in each list.
    auto count = [](const std::string& s) { return std::count(s.begin(), s.end(), ','); };
    EXPECT_EQ(count(hosts), count(addrs));
    EXPECT_EQ(count(hosts), count(ports));
    EXPECT_NE(addrs.find("127.0.0.1", 10), std::string::npos) << addrs;  // localhost's own address
    EXPECT_EQ(m["dbname"], "d");
}

TEST(PgHostLookupTest, AnUnknownNameIsAnIoFailureUnlessAnotherHostIsLeft) {
    auto none = resolve_hosts({{"host", "no-such-host.invalid"}});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind, DbFailure::Kind::Io);
    EXPECT_EQ(none.error().message.rfind("could not translate host name \"no-such-host.invalid\" to address: ", 0), 0u)
        << none.error().message;

    auto left = resolve_hosts({{"host", "no-such-host.invalid,127.0.0.1"}});
    ASSERT_TRUE(left);
    EXPECT_EQ(as_map(*left)["host"], "127.0.0.1");
    EXPECT_EQ(as_map(*left)["hostaddr"], "127.0.0.1");
}

}  // namespace
}  // namespace kelto::pg
