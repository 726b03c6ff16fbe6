// A throw-away database on the test server named by KELTO_TEST_PG_URL:
// created empty for one test, dropped afterwards.
#pragma once

#include <libpq-fe.h>

#include <cstdlib>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>

#include "common/env.hpp"

namespace kelto::test {

// The test server's URL (scripts/test.sh sets KELTO_TEST_PG_URL).
inline std::optional<std::string> test_server_url() {
    auto url = env_lookup("KELTO_TEST_PG_URL");
    if (!url || url->empty()) return std::nullopt;
    return url;
}

// Runs one statement on the test server's maintenance database; throws on failure.
inline void admin_exec(const std::string& server_url, const std::string& sql) {
    PGconn* c = PQconnectdb(server_url.c_str());
    if (PQstatus(c) != CONNECTION_OK) {
        std::string msg = PQerrorMessage(c);
        PQfinish(c);
        throw std::runtime_error("cannot reach the test server: " + msg);
    }
    PGresult* r = PQexec(c, sql.c_str());
    bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
    std::string msg = PQerrorMessage(c);
    PQclear(r);
    PQfinish(c);
    if (!ok) throw std::runtime_error(sql + ": " + msg);
}

// The server URL with its database name replaced.
inline std::string url_with_database(const std::string& server_url, const std::string& database) {
    auto scheme = server_url.find("://");
    auto slash = server_url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    auto query = server_url.find('?');
    std::string base = slash == std::string::npos ? server_url.substr(0, query) : server_url.substr(0, slash);
    std::string tail = query == std::string::npos ? "" : server_url.substr(query);
    return base + "/" + database + tail;
}

class TestDatabase {
public:
    explicit TestDatabase(std::string server_url) : server_url_(std::move(server_url)) {
        std::random_device rd;
        name_ = "kelto_test_" + std::to_string(rd()) + std::to_string(rd());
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
    // Runs a statement inside this database.
    void exec(const std::string& sql) const { admin_exec(url_, sql); }

private:
    std::string server_url_, name_, url_;
};

}  // namespace kelto::test
