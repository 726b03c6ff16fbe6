// The assembled client: every backend, the backend report, the system pool
// and the resolved system-database URL. Built once by from_config, then
// read-only and shared by every call.
#pragma once

#include <asio/awaitable.hpp>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "backend/backend.hpp"
#include "common/error.hpp"
#include "config/config.hpp"
#include "lib/backend_factory.hpp"

namespace kelto {

namespace pg {
class Pool;
class EmbeddedPostgres;
}  // namespace pg

// Backends supplied by the caller instead of being built from configuration,
// by primitive (tests hand in fakes this way).
struct PrebuiltBackends {
    BackendTable by_primitive{};

    template <class I>
    PrebuiltBackends& with(std::shared_ptr<I> impl) {
        by_primitive[static_cast<std::size_t>(primitive_of<I>)] = built_backend<I>(std::move(impl));
        return *this;
    }
    const BuiltBackend& operator[](Primitive p) const noexcept { return by_primitive[static_cast<std::size_t>(p)]; }
};

class Kelto {
public:
    // Checks the configuration, starts what it names (pools, migrations,
    // backends) and returns the client, or the first Error; on failure
    // everything made so far is released. Runs on the shared runtime.
    static asio::awaitable<Result<std::shared_ptr<Kelto>>> from_config(Config config, PrebuiltBackends prebuilt = {});

    // The backend serving interface `I` (KvStore, Queue, ...); null when the
    // primitive has no implementation in this build. Thread-safe.
    template <class I>
    std::shared_ptr<I> get() const noexcept {
        return backend_as<I>(backends_);
    }

    // Report order: kv, queue, blob, auth, config, ratelimit, schedule, pubsub.
    std::vector<std::shared_ptr<Backend>> backends() const;
    std::vector<BackendInfo> backend_report() const;
    // Every backend's pass in report order; keeps going after a failure and
    // returns the first one.
    asio::awaitable<Status> maintain() const;

    const std::string& postgres_url() const noexcept { return postgres_url_; }

    ~Kelto();

private:
    Kelto() = default;

    // Released in this order by ~Kelto: backends, pool, URL, and the
    // embedded server last (its release stops the server).
    BackendTable backends_{};
    std::shared_ptr<pg::Pool> pool_;
    std::string postgres_url_;
    std::shared_ptr<pg::EmbeddedPostgres> embedded_;
};

}  // namespace kelto
