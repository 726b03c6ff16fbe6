// connect_pool refuses a server older than PostgreSQL 17, here a real
// PostgreSQL 15 (scripts/install-pg-old.sh) started for the test, and leaves
// nothing open.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>

#include "pg/row_reader.hpp"
#include "support/pg_support.hpp"

namespace kelto::pg {
namespace {

namespace fs = std::filesystem;

// The older server's bin directory, as scripts/test.sh installs it.
std::optional<fs::path> old_server_bin() {
    // An unset variable and one set to an empty string both count as absent, so SetUp skips the
    // test instead of looking for initdb under an empty path.
    auto dir = env_lookup("KELTO_TEST_PG_OLD_BIN");
    if (!dir || dir->empty()) return std::nullopt;
    return fs::path(*dir);
}

// The script is found relative to this source file's recorded path through __FILE__, two
// directories up and then into scripts, not relative to the working directory.
fs::path server_script() { return fs::path(__FILE__).parent_path() / ".." / ".." / "scripts" / "pg-test-server.sh"; }

// Runs a shell command and returns its standard output (empty on failure).
std::string capture(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    std::array<char, 512> buf;
    while (std::fgets(buf.data(), buf.size(), p)) out += buf.data();
    // A nonzero exit status throws away everything that was read. A script that printed part of a
    // URL and then failed therefore yields an empty string, which SetUp reports as a server that
    // did not start.
    if (::pclose(p) != 0) return {};
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

class PgVersionTest : public ::testing::Test {
protected:
    void SetUp() override {
        KELTO_SKIP_WITHOUT_TEST_SERVER();
        auto bin = old_server_bin();
        if (!bin || !fs::exists(*bin / "initdb"))
            GTEST_SKIP() << "KELTO_TEST_PG_OLD_BIN names no PostgreSQL 15 build (scripts/install-pg-old.sh installs one)";
        char tmpl[] = "/tmp/kelto-pg15-test.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // Both paths are wrapped in single quotes for the shell. The script's standard output,
        // with trailing newlines removed by capture, is used as the server's connection URL.
        url_ = capture("bash '" + server_script().string() + "' start '" + dir_ + "' '" + bin->string() + "'");
        ASSERT_FALSE(url_.empty()) << "could not start PostgreSQL 15 in " << dir_;
    }
    void TearDown() override {
        // Stops the server only once SetUp has created the directory; a test skipped before
        // mkdtemp has nothing to stop.
        if (!dir_.empty()) (void)capture("bash '" + server_script().string() + "' stop '" + dir_ + "'");
    }
    std::string dir_, url_;
};

asio::awaitable<DbResult<std::int64_t>> count_kelto_sessions(std::string url) {
    auto settings = make_connect_settings(url, "checker", "");
    if (!settings) co_return std::move(settings).error();
    auto conn = co_await Connection::connect(std::move(*settings));
    if (!conn) co_return std::move(conn).error();
    // A closed session leaves the server's list a moment after the client goes.
    for (int attempt = 0;; ++attempt) {
        auto rows = co_await (*conn)->query("SELECT count(*) AS n FROM pg_stat_activity WHERE application_name = 'kelto'");
        if (!rows) co_return std::move(rows).error();
        auto n = read_row<std::int64_t>((*rows)[0]);
        if (!n || *n == 0 || attempt == 600) co_return n;
        co_await test::sleep_for(std::chrono::milliseconds(50));
    }
}

TEST_F(PgVersionTest, RefusesPostgres15WithTheVersionMessage) {
    auto pool = test::run(connect_pool(test::test_config(url_)));
    ASSERT_FALSE(pool);
    EXPECT_EQ(pool.error().kind(), Error::Kind::Config);
    // The pattern accepts any six-digit 15xxxx version number, so the test does not depend on
    // which minor release of 15 is installed.
    EXPECT_TRUE(std::regex_match(pool.error().message(),
                                 std::regex(R"(Postgres server_version_num=15\d{4} is too old; Kelto requires >= 170000 \(PG 17\))")))
        << pool.error().message();
    // After the refusal, counts the sessions still open under application name kelto; zero shows
    // that connect_pool closed the connection it used to read the version.
    auto left = kelto::test::block_on(count_kelto_sessions(url_));
    ASSERT_TRUE(left) << test::failure_text(left.error());
    EXPECT_EQ(*left, 0);
}

}  // namespace
}  // namespace kelto::pg
