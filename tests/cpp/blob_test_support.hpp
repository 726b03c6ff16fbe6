// Shared set-up of the durable blob suites: one migrated database for the
// run, and throw-away directories.
#pragma once

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "support/pg_support.hpp"
#include "support/random_names.hpp"

namespace kelto::test {

// One migrated database shared by every durable blob test of this run.
inline SharedDatabase* shared_blob_db() {
    static const auto db = [] {
        DatabaseConfig cfg;
        cfg.max_connections = 12;
        return SharedDatabase::on_test_server(std::move(cfg));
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
