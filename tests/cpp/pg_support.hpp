// Shared bits of the PostgreSQL test suites: the test server's URL, small
// coroutine helpers, a migrated database for a suite's run, and a server of a
// test's own that it can stop and start again.
#pragma once

// GCC 12 pairs Asio's class-specific coroutine-frame delete with the global
// operator new it forwards to once both are inlined, and warns wrongly.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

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

#include "common/env.hpp"
#include "pg/embedded/installer.hpp"
#include "pg/embedded/process.hpp"
#include "pg/migrations/runner.hpp"
#include "pg/open_database.hpp"
#include "pg/pool.hpp"
#include "support/block_on.hpp"
#include "support/test_database.hpp"

namespace kelto::pg::test {

#define KELTO_PG_URL_OR_SKIP(var)                                                                  \
    auto var##_opt = ::kelto::test::test_server_url();                                              \
    if (!var##_opt) GTEST_SKIP() << "KELTO_TEST_PG_URL is not set; scripts/test.sh starts a server"; \
    const std::string var = *var##_opt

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

// A pool without connect_pool's checks, with limits chosen by the test.
inline std::shared_ptr<Pool> make_pool(const std::string& url, PoolLimits limits) {
    auto settings = make_connect_settings(url, "kelto", "");
    EXPECT_TRUE(settings.has_value());
    return Pool::create(std::move(*settings), limits);
}

inline std::string failure_text(const DbFailure& f) {
    return "kind " + std::to_string(static_cast<int>(f.kind)) + " sqlstate " + f.sqlstate.value_or("-") + ": " +
           f.message;
}

}  // namespace kelto::pg::test

namespace kelto::test {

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
