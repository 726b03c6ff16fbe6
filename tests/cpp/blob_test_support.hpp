// Shared set-up of the durable blob suites: one migrated database for the
// run, and throw-away directories.
#pragma once

#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>

#include "kv_conformance.hpp"
#include "pg/migrations/runner.hpp"
#include "pg/pool.hpp"
#include "support/block_on.hpp"
#include "support/test_database.hpp"

namespace kelto::test {

inline std::shared_ptr<pg::Pool> open_blob_pool(const std::string& url) {
    DatabaseConfig cfg;
    cfg.url = url;
    cfg.max_connections = 12;
    auto pool = run_shared(pg::connect_pool(cfg));
    if (!pool) throw std::runtime_error(pool.error().display());
    return *pool;
}

// One migrated database shared by every durable blob test of this run.
struct SharedBlobDatabase {
    TestDatabase db;
    std::shared_ptr<pg::Pool> pool;
    explicit SharedBlobDatabase(const std::string& server) : db(server), pool(open_blob_pool(db.url())) {
        auto st = run_shared(pg::run_migrations(pool));
        if (!st) throw std::runtime_error(st.error().display());
    }
};

inline SharedBlobDatabase* shared_blob_db() {
    static std::unique_ptr<SharedBlobDatabase> db = [] {
        auto server = test_server_url();
        return server ? std::make_unique<SharedBlobDatabase>(*server) : nullptr;
    }();
    return db.get();
}

// A fresh directory under the system temp directory, removed with everything
// in it when the handle goes.
class TempDir {
public:
    TempDir() {
        path_ = std::filesystem::temp_directory_path() / ("kelto-blob-" + random_namespace(12));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace kelto::test
