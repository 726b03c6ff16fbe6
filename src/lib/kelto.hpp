// The assembled client: every backend, the backend report, the system pool
// and the resolved system-database URL. Built once by from_config, then
// read-only and shared by every call.
#pragma once

#include <asio/awaitable.hpp>

#include <memory>
#include <string>
#include <vector>

#include "backend/backend.hpp"
#include "common/error.hpp"
#include "config/config.hpp"
#include "kv/kv_store.hpp"

namespace kelto {

namespace pg {
class Pool;
class EmbeddedPostgres;
}  // namespace pg

// Backends supplied by the caller instead of being built from configuration.
struct PrebuiltBackends {
    std::shared_ptr<KvStore> kv;
};

class Kelto {
public:
    // Checks the configuration, starts what it names (pools, migrations,
    // backends) and returns the client, or the first Error; on failure
    // everything made so far is released. Runs on the shared runtime.
    static asio::awaitable<Result<std::shared_ptr<Kelto>>> from_config(Config config, PrebuiltBackends prebuilt = {});

    const std::shared_ptr<KvStore>& kv() const noexcept { return kv_; }

    // Report order: kv, queue, blob, auth, config, ratelimit, schedule, pubsub.
    const std::vector<std::shared_ptr<Backend>>& backends() const noexcept { return backends_; }
    std::vector<BackendInfo> backend_report() const;
    // Every backend's pass in report order; keeps going after a failure and
    // returns the first one.
    asio::awaitable<Status> maintain() const;

    const std::string& postgres_url() const noexcept { return postgres_url_; }

    ~Kelto();

private:
    Kelto() = default;

    // Released in this order by ~Kelto: primitives, report, pool, URL, and
    // the embedded server last (its release stops the server).
    std::shared_ptr<KvStore> kv_;
    std::vector<std::shared_ptr<Backend>> backends_;
    std::shared_ptr<pg::Pool> pool_;
    std::string postgres_url_;
    std::shared_ptr<pg::EmbeddedPostgres> embedded_;
};

}  // namespace kelto
