#include <gtest/gtest.h>

#include "pg/migrations/runner.hpp"
#include "pg/pool.hpp"
#include "queue/postgres_queue.hpp"
#include "queue_conformance.hpp"
#include "support/test_database.hpp"

namespace kelto {
namespace {

using test::run_shared;

std::shared_ptr<pg::Pool> open_pool(const std::string& url, DatabaseConfig cfg = {}) {
    cfg.url = url;
    auto pool = run_shared(pg::connect_pool(cfg));
    if (!pool) throw std::runtime_error(pool.error().display());
    return *pool;
}

// One migrated database shared by every PostgreSQL queue test of this run.
struct SharedQueueDatabase {
    test::TestDatabase db;
    std::shared_ptr<pg::Pool> pool;
    explicit SharedQueueDatabase(const std::string& server) : db(server), pool(open_pool(db.url())) {
        auto st = run_shared(pg::run_migrations(pool));
        if (!st) throw std::runtime_error(st.error().display());
    }
};

SharedQueueDatabase* shared_db() {
    static std::unique_ptr<SharedQueueDatabase> db = [] {
        auto server = test::test_server_url();
        return server ? std::make_unique<SharedQueueDatabase>(*server) : nullptr;
    }();
    return db.get();
}

std::vector<test::QueueHarness> postgres_harnesses() {
    if (!test::test_server_url()) return {};
    return {test::QueueHarness{"Postgres", [](std::string ns, test::QueueSettings s) {
                                   return std::make_shared<PostgresQueue>(std::move(ns), shared_db()->pool,
                                                                          s.dedup_window, s.retention);
                               }}};
}

}  // namespace
}  // namespace kelto

namespace kelto::test {
INSTANTIATE_TEST_SUITE_P(Postgres, QueueConformance, ::testing::ValuesIn(postgres_harnesses()),
                         [](const auto& info) { return info.param.name; });
}  // namespace kelto::test
