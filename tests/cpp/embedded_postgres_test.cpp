/*
 * Exercises the embedded PostgreSQL launcher end to end against a real server build. Each fixture
 * test gets a fresh temporary root, starts a server in its "pg" subdirectory with
 * start_embedded_postgres_blocking, and checks two things: what the launcher leaves on disk
 * (pwfile, data, start.log, owner), and whether a libpq connection can actually query the
 * database. The cases cover restarts, leftovers of a killed start, a close racing a start, release
 * without close, refused password states, permission errors, a missing build, the child
 * environment and version parsing. Fixture tests skip when no version 17 build is found.
 */
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "pg/embedded/embedded_postgres.hpp"
#include "pg/embedded/process.hpp"
#include "pg/embedded/server_build.hpp"
#include "runtime/runtime.hpp"

namespace fs = std::filesystem;

namespace kelto::pg {
namespace {

// root_ is a mkdtemp directory that TearDown removes whole. dir_ is root_/pg and is left
// uncreated, so the launcher makes it unless a test creates it first.
class EmbeddedPostgresTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!find_server_bin_dir(17)) GTEST_SKIP() << "no PostgreSQL 17 build installed (scripts/install-pg17.sh)";
        char tmpl[] = "/tmp/kelto-embedded-XXXXXX";
        // mkdtemp rewrites the XXXXXX in tmpl in place and returns null on failure; the ASSERT
        // then ends SetUp with root_ still empty.
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        ::chmod(root_.c_str(), 0755);  // reachable by the unprivileged server account
        dir_ = root_ + "/pg";
    }
    void TearDown() override {
        std::error_code ec;
        // The empty check covers a skipped or failed SetUp. The error_code overload keeps a failed
        // removal from throwing out of TearDown.
        if (!root_.empty()) fs::remove_all(root_, ec);
    }
    std::string root_, dir_;
};

// Returns true only if the connection opens and SELECT current_database() answers "kelto", so a
// server reached under another database name still fails. PQfinish runs on every path, including a
// failed connect.
bool can_query(const std::string& url) {
    PGconn* c = PQconnectdb(url.c_str());
    bool ok = PQstatus(c) == CONNECTION_OK;
    if (ok) {
        PGresult* r = PQexec(c, "SELECT current_database()");
        ok = PQresultStatus(r) == PGRES_TUPLES_OK && std::string(PQgetvalue(r, 0, 0)) == "kelto";
        PQclear(r);
    }
    PQfinish(c);
    return ok;
}

// Reads the whole file into a string; a path that cannot be opened yields an empty string.
std::string read_file(const std::string& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The first start in an empty directory generates the password and data; the second start on the
// same directory must reuse both rather than regenerate them.
TEST_F(EmbeddedPostgresTest, FreshDirectoryThenRestartReusesPasswordAndData) {
    std::string password;
    pid_t first_pid = 0;
    {
        auto pg = start_embedded_postgres_blocking(dir_);
        ASSERT_TRUE(pg) << pg.error().display();
        struct stat st;
        ASSERT_EQ(::stat((dir_ + "/pwfile").c_str(), &st), 0);
        // Only the permission bits are compared: owner read/write, nothing for group or others.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        password = read_file(dir_ + "/pwfile");
        // The password is 48 lowercase hex characters, and the returned URL must embed that same
        // text.
        EXPECT_EQ(password.size(), 48u);
        EXPECT_EQ(password.find_first_not_of("0123456789abcdef"), std::string::npos);
        EXPECT_NE((*pg)->url().find(password), std::string::npos);
        EXPECT_TRUE(can_query((*pg)->url()));
        EXPECT_TRUE(fs::exists(dir_ + "/start.log"));
        // The first field of postmaster.pid is the server's pid; it is kept to check that the
        // process is gone after close.
        std::ifstream pidfile(dir_ + "/data/postmaster.pid");
        pidfile >> first_pid;
        ASSERT_GT(first_pid, 0);
        (*pg)->close();
    }
    // Closed: the server we started is gone.
    EXPECT_FALSE(fs::exists(dir_ + "/data/postmaster.pid"));
    // kill with signal 0 only probes existence, and a zombie still answers it, so a /proc stat
    // state of ") Z" also counts as gone.
    EXPECT_TRUE(::kill(first_pid, 0) != 0 || read_file("/proc/" + std::to_string(first_pid) + "/stat").find(") Z") != std::string::npos);

    {
        std::ofstream marker_writer;
        auto pg = start_embedded_postgres_blocking(dir_);
        ASSERT_TRUE(pg) << pg.error().display();
        // The restart must read back the identical password bytes, not make a new one.
        EXPECT_EQ(read_file(dir_ + "/pwfile"), password);
        EXPECT_TRUE(can_query((*pg)->url()));
        (*pg)->close();
        (*pg)->close();  // a later close does nothing
        // Even after the repeated close, the pid file must be absent.
        EXPECT_FALSE(fs::exists(dir_ + "/data/postmaster.pid"));
    }
}

TEST_F(EmbeddedPostgresTest, WhatAKilledStartLeftIsRemovedFirst) {
    // A data directory initdb was making, a password half written, and the
    // password file earlier versions gave initdb.
    fs::create_directories(dir_ + "/.data.new-Ab12Cd");
    { std::ofstream(dir_ + "/.data.new-Ab12Cd/PG_VERSION") << "17\n"; }
    { std::ofstream(dir_ + "/.pwfile.new") << "0123"; }
    { std::ofstream(dir_ + "/.initdb-pwfile") << "an-old-superuser-password"; }
    auto pg = start_embedded_postgres_blocking(dir_);
    ASSERT_TRUE(pg) << pg.error().display();
    EXPECT_TRUE(can_query((*pg)->url()));
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir_)) left.push_back(entry.path().filename().string());
    // directory_iterator order is unspecified, so the names are sorted before comparing.
    std::sort(left.begin(), left.end());
    // Exactly these four names remain, so every hidden leftover was removed. The 48-character
    // pwfile shows the half-written "0123" was not reused.
    EXPECT_EQ(left, (std::vector<std::string>{"data", "owner", "pwfile", "start.log"}));
    EXPECT_EQ(read_file(dir_ + "/pwfile").size(), 48u);
    (*pg)->close();
}

TEST_F(EmbeddedPostgresTest, AStartWaitsForAnAnnouncedCloseOfTheSameDirectory) {
    auto pg = start_embedded_postgres_blocking(dir_);
    ASSERT_TRUE(pg) << pg.error().display();
    (*pg)->close_pending();
    // The close itself comes later, from another thread; the start in
    // between waits for it instead of finding the directory in use.
    auto closer = std::async(std::launch::async, [server = *pg] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        server->close();
    });
    // This start begins while the close is only announced. It must succeed once the closer thread,
    // which captured its own server handle, calls close about 300 ms later.
    auto again = start_embedded_postgres_blocking(dir_);
    ASSERT_TRUE(again) << again.error().display();
    // get() joins the closer and rethrows anything it threw.
    closer.get();
    EXPECT_TRUE(can_query((*again)->url()));
    (*again)->close();
}

TEST_F(EmbeddedPostgresTest, ReleasedWithoutACloseItIsStoppedAllTheSame) {
    auto pg = start_embedded_postgres_blocking(dir_);
    ASSERT_TRUE(pg) << pg.error().display();
    // Overwriting the Result releases the server handle without a close. The pid file must already
    // be gone when the assignment returns, so the stop completes during the release.
    pg = Error::not_found();  // a fault of its owner: reported, and the server stopped here
    EXPECT_FALSE(fs::exists(dir_ + "/data/postmaster.pid"));
}

TEST_F(EmbeddedPostgresTest, RefusesBlankPasswordFileAndLostPassword) {
    fs::create_directories(dir_);
    { std::ofstream(dir_ + "/pwfile") << "  \n\t "; }
    auto blank = start_embedded_postgres_blocking(dir_);
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().display(), "configuration error: embedded postgres password file " + dir_ +
                                           "/pwfile is empty; delete the embedded directory to reset (this "
                                           "discards the embedded data)");

    fs::remove(dir_ + "/pwfile");
    fs::create_directories(dir_ + "/data");
    { std::ofstream(dir_ + "/data/postgresql.conf") << "# initialised\n"; }
    auto lost = start_embedded_postgres_blocking(dir_);
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().display(), "configuration error: embedded postgres data directory " + dir_ +
                                          "/data is initialized but its password file " + dir_ +
                                          "/pwfile is missing; delete the embedded directory to reset (this "
                                          "discards the embedded data)");
    // The refusal generates and writes no password file.
    EXPECT_FALSE(fs::exists(dir_ + "/pwfile"));  // nothing generated
}

// Only root runs the server under another account. Mode 0700 on root_ keeps that account out, and
// the error must name root_.
TEST_F(EmbeddedPostgresTest, UnreachableDirectoryIsNamedWhenRunningAsRoot) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root hands the server to another account";
    ::chmod(root_.c_str(), 0700);
    auto pg = start_embedded_postgres_blocking(dir_);
    ASSERT_FALSE(pg);
    EXPECT_NE(pg.error().message().find("cannot enter " + root_), std::string::npos) << pg.error().message();
}

// PATH, HOME and KELTO_PG_DIR all point at the empty temp root and version 99 is requested. The
// environment is restored before the assertions, so a failure does not leak the changed values
// into later tests.
TEST_F(EmbeddedPostgresTest, MissingBuildNamesTheInstallCommand) {
    // Point every lookup at an empty place.
    const char* old_path = std::getenv("PATH");
    const char* old_home = std::getenv("HOME");
    // Copies are taken now because setenv may invalidate the pointers getenv returned.
    std::string saved_path = old_path ? old_path : "", saved_home = old_home ? old_home : "";
    ::setenv("PATH", root_.c_str(), 1);
    ::setenv("HOME", root_.c_str(), 1);
    ::setenv("KELTO_PG_DIR", root_.c_str(), 1);
    auto found = find_server_bin_dir(99);
    ::setenv("PATH", saved_path.c_str(), 1);
    ::setenv("HOME", saved_home.c_str(), 1);
    ::unsetenv("KELTO_PG_DIR");
    ASSERT_FALSE(found);
    EXPECT_NE(found.error().message().find("scripts/install-pg17.sh"), std::string::npos) << found.error().message();
}

// run_process runs env with a minimal environment. The marker set in this process must not appear,
// while the fixed LC_ALL and PATH must. server_environment for uid/gid 65534 must carry that
// account's USER and no secret.
TEST(EmbeddedProcessTest, ServerProgramsRunWithAMinimalEnvironment) {
    ::setenv("KELTO_TEST_APP_SECRET", "s3cr3t-marker", 1);
    auto out = run_process({"/usr/bin/env"}, std::nullopt);
    ::unsetenv("KELTO_TEST_APP_SECRET");
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_EQ(out->output.find("s3cr3t-marker"), std::string::npos) << out->output;
    EXPECT_NE(out->output.find("LC_ALL=C\n"), std::string::npos) << out->output;
    EXPECT_NE(out->output.find("PATH=/usr/local/bin:/usr/bin:/bin\n"), std::string::npos) << out->output;
    for (const auto& entry : server_environment(RunAs{65534, 65534, "nobody"})) {
        EXPECT_EQ(entry.find("s3cr3t"), std::string::npos);
        if (entry.starts_with("USER=")) {
            EXPECT_EQ(entry, "USER=nobody");
        }
    }
}

// A leading "=" is optional; non-numeric or empty text is an error.
TEST(EmbeddedVersionTest, Requirement) {
    EXPECT_EQ(*parse_version_requirement("=17"), 17);
    EXPECT_EQ(*parse_version_requirement("17"), 17);
    EXPECT_FALSE(parse_version_requirement("=x"));
    EXPECT_FALSE(parse_version_requirement(""));
}

}  // namespace
}  // namespace kelto::pg
