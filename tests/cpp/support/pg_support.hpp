// The PostgreSQL side of the C++ tests: the test server's URL and the skip
// when there is none; throw-away databases, with blocking one-off statements
// for what a test writes or reads behind a store's back; pools on them, and
// one migrated database a suite keeps for its run; small coroutine helpers;
// and a server of a test's own that it can stop and start again.
#pragma once

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/env.hpp"
#include "pg/embedded/process.hpp"
#include "pg/embedded/server_build.hpp"
#include "pg/embedded/server_handle.hpp"
#include "pg/migrations/runner.hpp"
#include "pg/open_database.hpp"
#include "pg/pool.hpp"
#include "support/block_on.hpp"
#include "support/random_names.hpp"

namespace kelto::test {

// The test server's URL (scripts/test.sh sets KELTO_TEST_PG_URL).
inline std::optional<std::string> test_server_url() {
    auto url = env_lookup("KELTO_TEST_PG_URL");
    if (!url || url->empty()) return std::nullopt;
    return url;
}

inline constexpr const char* kNoTestServer = "KELTO_TEST_PG_URL is not set; scripts/test.sh starts a server";

// Rows held in a transaction of a session of its own, as another process's
// statement, a purge or an operator's SELECT ... FOR UPDATE holds them:
// `locking_select` (its parameters $1.. from `params`) locks them at once and
// they stay locked until release() or the end of the holder.
class OutsideRowLock {
public:
    OutsideRowLock(const std::string& url, const char* locking_select, const std::vector<std::string>& params)
        : conn_(PQconnectdb(url.c_str())) {
        PQclear(PQexec(conn_, "BEGIN"));
        held_ = select_rows(locking_select, params);
    }
    ~OutsideRowLock() {
        release();
        PQfinish(conn_);
    }
    OutsideRowLock(const OutsideRowLock&) = delete;
    OutsideRowLock& operator=(const OutsideRowLock&) = delete;
    // Whether the select found a row to lock.
    bool held() const { return held_; }
    // Locks more rows in the same transaction, waiting for them as another
    // statement would; false when the select failed or found none. A holder
    // that waits so never ends a deadlock itself: the server's check runs in
    // the session that waited first.
    bool lock_more(const char* locking_select, const std::vector<std::string>& params) {
        if (!held_) return false;
        PQclear(PQexec(conn_, "SET LOCAL deadlock_timeout = '10min'"));
        return select_rows(locking_select, params);
    }
    void release() {
        if (held_) PQclear(PQexec(conn_, "ROLLBACK"));
        held_ = false;
    }

private:
    bool select_rows(const char* locking_select, const std::vector<std::string>& params) {
        std::vector<const char*> values;
        for (const auto& p : params) values.push_back(p.c_str());
        PGresult* r = PQexecParams(conn_, locking_select, static_cast<int>(values.size()), nullptr, values.data(),
                                   nullptr, nullptr, 0);
        const bool found = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0;
        PQclear(r);
        return found;
    }

    PGconn* conn_;
    bool held_ = false;
};

}  // namespace kelto::test

// In a test or a fixture's SetUp: skips it when there is no test server.
#define KELTO_SKIP_WITHOUT_TEST_SERVER() \
    if (!::kelto::test::test_server_url()) GTEST_SKIP() << ::kelto::test::kNoTestServer

// In a test: the test server's URL as `var`, or the test skipped.
#define KELTO_PG_URL_OR_SKIP(var)                                                          \
    auto var##_opt = ::kelto::test::test_server_url();                                      \
    if (!var##_opt) GTEST_SKIP() << ::kelto::test::kNoTestServer;                           \
    const std::string var = *var##_opt

namespace kelto::test {

// One row of a query's answer, a value a column; nullopt for NULL.
using TextRow = std::vector<std::optional<std::string>>;

// Runs one statement over a connection of its own (blocking libpq: test code
// only) and returns the rows it answered; throws on failure.
inline std::vector<TextRow> query_rows(const std::string& url, const std::string& sql) {
    PGconn* c = PQconnectdb(url.c_str());
    if (PQstatus(c) != CONNECTION_OK) {
        std::string msg = PQerrorMessage(c);
        PQfinish(c);
        throw std::runtime_error("cannot reach the test server: " + msg);
    }
    PGresult* r = PQexec(c, sql.c_str());
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
    std::string msg = PQerrorMessage(c);
    std::vector<TextRow> rows;
    for (int i = 0; ok && i < PQntuples(r); ++i) {
        TextRow& row = rows.emplace_back();
        for (int j = 0; j < PQnfields(r); ++j)
            row.push_back(PQgetisnull(r, i, j) ? std::nullopt : std::optional<std::string>(PQgetvalue(r, i, j)));
    }
    PQclear(r);
    PQfinish(c);
    if (!ok) throw std::runtime_error(sql + ": " + msg);
    return rows;
}

// Runs one statement on a database of the test server; throws on failure.
inline void admin_exec(const std::string& url, const std::string& sql) { query_rows(url, sql); }

// The server URL with its database name replaced.
inline std::string url_with_database(const std::string& server_url, const std::string& database) {
    auto scheme = server_url.find("://");
    auto slash = server_url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    auto query = server_url.find('?');
    std::string base = slash == std::string::npos ? server_url.substr(0, query) : server_url.substr(0, slash);
    std::string tail = query == std::string::npos ? "" : server_url.substr(query);
    return base + "/" + database + tail;
}

// A throw-away database on the test server: created empty, dropped with the
// handle.
class TestDatabase {
public:
    explicit TestDatabase(std::string server_url)
        : server_url_(std::move(server_url)), name_("kelto_test_" + random_namespace(16)) {
        admin_exec(server_url_, "CREATE DATABASE " + name_);
        url_ = url_with_database(server_url_, name_);
    }
    ~TestDatabase() {
        try {
            admin_exec(server_url_, "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
        } catch (...) {
        }
    }
    TestDatabase(const TestDatabase&) = delete;
    TestDatabase& operator=(const TestDatabase&) = delete;

    const std::string& url() const { return url_; }
    const std::string& name() const { return name_; }
    // Runs a statement inside this database; throws on failure.
    void exec(const std::string& sql) const { admin_exec(url_, sql); }
    // The rows a query inside this database answers. A failed query fails
    // the test and answers none.
    std::vector<TextRow> rows(const std::string& sql) const {
        try {
            return query_rows(url_, sql);
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
            return {};
        }
    }
    // The first value of the first row; nullopt for no row or NULL.
    std::optional<std::string> value(const std::string& sql) const {
        auto answer = rows(sql);
        return answer.empty() || answer[0].empty() ? std::nullopt : answer[0][0];
    }

private:
    std::string server_url_, name_, url_;
};

// A login role that the server lets open only `limit` connections at once:
// one more is refused with 53300, as by a server out of connection slots.
// (Superusers are exempt from the cap, so the test server's own user is no
// use.) A database it works in is dropped before it (declare that one after
// the role), so that nothing there keeps the role.
class CappedRole {
public:
    CappedRole(std::string server_url, int limit) : server_url_(std::move(server_url)) {
        name_ = "kelto_capped_" + random_namespace(10);
        admin_exec(server_url_,
                   "CREATE ROLE " + name_ + " LOGIN PASSWORD 'capped-pw' CONNECTION LIMIT " + std::to_string(limit));
        url_ = url_of(server_url_);
    }
    ~CappedRole() {
        try {
            admin_exec(server_url_, "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = '" + name_ + "'");
            admin_exec(server_url_, "DROP ROLE IF EXISTS " + name_);
        } catch (...) {
        }
    }
    CappedRole(const CappedRole&) = delete;
    CappedRole& operator=(const CappedRole&) = delete;
    const std::string& name() const { return name_; }
    // On the server URL's database.
    const std::string& url() const { return url_; }
    // `database_url` (a database of the same server) as this role.
    std::string url_of(const std::string& database_url) const {
        auto scheme = database_url.find("://") + 3;
        auto at = database_url.find('@', scheme);
        return database_url.substr(0, scheme) + name_ + ":capped-pw" + database_url.substr(at);
    }
    // Lets the role create and use tables in `db`, as the owner of an app's database would.
    void work_in(const TestDatabase& db) const { db.exec("GRANT ALL ON SCHEMA public TO " + name_); }

private:
    std::string server_url_, name_, url_;
};

}  // namespace kelto::test

namespace kelto::pg::test {

inline asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

using kelto::test::block_on;

// Runs a coroutine to completion on a private io_context.
template <class T>
T run(asio::awaitable<T> op) {
    return block_on(std::move(op));
}

inline DatabaseConfig test_config(const std::string& url) {
    DatabaseConfig cfg;
    cfg.url = url;
    cfg.max_connections = 4;
    cfg.acquire_timeout = Duration::seconds(10);
    return cfg;
}

// Nothing listens on port 1 of the loopback address: a pool on this URL
// stands for a server that is down.
inline constexpr const char* kUnreachableUrl = "postgresql://kelto@127.0.0.1:1/none";

// A pool without connect_pool's checks, with limits chosen by the test: its
// connections open on first use, so the server may be down. Throws on a URL
// it cannot use.
inline std::shared_ptr<Pool> make_pool(const std::string& url, PoolLimits limits) {
    auto settings = make_connect_settings(url, "kelto", "");
    if (!settings) throw std::runtime_error(settings.error().message);
    return Pool::create(std::move(*settings), limits);
}

inline std::string failure_text(const DbFailure& f) {
    return "kind " + std::to_string(static_cast<int>(f.kind)) + " sqlstate " + f.sqlstate.value_or("-") + ": " +
           f.message;
}

}  // namespace kelto::pg::test

namespace kelto::test {

// The fixture of a suite that every implementation of a primitive must pass,
// one instantiation an implementation: those whose harness is on the test
// server are skipped when none is set. They are instantiated either way, so
// the list of tests is the same with a server and without.
template <class Harness>
class ConformanceSuite : public ::testing::TestWithParam<Harness> {
protected:
    void SetUp() override {
        if (this->GetParam().on_test_server) KELTO_SKIP_WITHOUT_TEST_SERVER();
    }
};

// A pool through connect_pool, start-up checks included; `cfg.url` is set to
// `url`. Throws on failure, so a suite's set-up stops at the first one.
inline std::shared_ptr<pg::Pool> open_pool(const std::string& url, DatabaseConfig cfg = {}) {
    cfg.url = url;
    auto pool = run_shared(pg::connect_pool(cfg));
    if (!pool) throw std::runtime_error(pool.error().display());
    return *pool;
}

// A throw-away database on the test server with a pool on it, migrated unless
// the suite needs no tables. A suite keeps one for its whole run, in a static
// of its own, and its tests stay apart by namespace.
struct SharedDatabase {
    TestDatabase db;
    std::shared_ptr<pg::Pool> pool;
    SharedDatabase(const std::string& server, DatabaseConfig cfg, bool migrate)
        : db(server), pool(open_pool(db.url(), std::move(cfg))) {
        if (!migrate) return;
        auto st = run_shared(pg::run_migrations(pool));
        if (!st) throw std::runtime_error(st.error().display());
    }

    // nullptr when no test server is set.
    static std::unique_ptr<SharedDatabase> on_test_server(DatabaseConfig cfg = {}, bool migrate = true) {
        auto server = test_server_url();
        return server ? std::make_unique<SharedDatabase>(*server, std::move(cfg), migrate) : nullptr;
    }
};

// A PostgreSQL 17 server of the test's own in a temporary directory (removed
// afterwards), which the test stops and starts again. It keeps one port for
// its life, so a pool finds it again after a restart. ready() is false when
// no server build is installed or the server did not come up.
class RestartableServer {
public:
    RestartableServer() {
        auto bin = pg::find_server_bin_dir(17);
        auto run_as = pg::unprivileged_account_if_root();
        if (!bin || !run_as) return;
        char tmpl[] = "/tmp/kelto-restart-XXXXXX";
        if (!::mkdtemp(tmpl)) return;
        root_ = tmpl;
        ::chmod(root_.c_str(), 0755);  // reachable by the unprivileged server account
        pg::ServerSettings settings;
        settings.bin_dir = *bin;
        settings.data_dir = root_ + "/data";
        settings.password = "restart-pw";
        settings.log_file = root_ + "/start.log";
        settings.run_as = *run_as;
        settings.port = free_loopback_port();
        server_ = std::make_unique<pg::ServerHandle>(std::move(settings));
        ready_ = server_->setup() && server_->start();
    }
    ~RestartableServer() {
        server_.reset();
        std::error_code ec;
        if (!root_.empty()) std::filesystem::remove_all(root_, ec);
    }
    RestartableServer(const RestartableServer&) = delete;
    RestartableServer& operator=(const RestartableServer&) = delete;

    bool ready() const { return ready_; }
    std::string url() const { return server_->url("postgres"); }
    void stop() { server_->stop(); }
    bool start() { return static_cast<bool>(server_->start()); }

private:
    // A port the kernel has just handed out and taken back: free for the
    // moment, and the same for every restart.
    static int free_loopback_port() {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        int port = 0;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
            port = ntohs(addr.sin_port);
        ::close(fd);
        return port;
    }

    std::string root_;
    std::unique_ptr<pg::ServerHandle> server_;
    bool ready_ = false;
};

#define KELTO_OWN_SERVER_OR_SKIP(server)                \
    ::kelto::test::RestartableServer server;            \
    if (!server.ready()) GTEST_SKIP() << "no PostgreSQL 17 build to start a server of our own"

}  // namespace kelto::test
