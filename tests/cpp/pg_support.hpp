// Shared bits of the PostgreSQL test suites: the test server's URL and small
// coroutine helpers.
#pragma once

// GCC 12 pairs Asio's class-specific coroutine-frame delete with the global
// operator new it forwards to once both are inlined, and warns wrongly.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <chrono>
#include <optional>
#include <string>

#include "common/env.hpp"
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
