#include "lib/kelto.hpp"

#include <map>

#include "kv/memory_kv.hpp"
#include "kv/postgres_kv.hpp"
#include "lib/startup_checks.hpp"
#include "pg/embedded/embedded_postgres.hpp"
#include "pg/migrations/runner.hpp"
#include "pg/pool.hpp"

namespace kelto {
namespace {

// What start-up has made so far. Dropping it releases everything, the
// embedded server last, so a failed start leaves nothing running.
struct StartupState {
    std::shared_ptr<pg::EmbeddedPostgres> embedded;
    std::string system_url;
    std::shared_ptr<pg::Pool> system_pool;
    std::map<Primitive, std::shared_ptr<pg::Pool>> primitive_pools;

    ~StartupState() {
        for (auto& [p, pool] : primitive_pools) pool.reset();
        system_pool.reset();
        embedded.reset();
    }

    const std::shared_ptr<pg::Pool>& pool_for(Primitive p) const {
        auto it = primitive_pools.find(p);
        return it != primitive_pools.end() ? it->second : system_pool;
    }
};

bool runs_in_memory(const Config& config, Primitive p) {
    if (p == Primitive::Blob) return config.blob.backend.is_memory();
    return uses_memory_backend(config, p);
}

// One pool per [databases.<primitive>] entry whose primitive runs on
// PostgreSQL and was not handed in pre-built; equal URLs still get their own.
asio::awaitable<Status> open_primitive_pools(const Config& config, const PrebuiltBackends& prebuilt,
                                             StartupState& state) {
    for (const auto& [primitive, db] : config.databases) {
        if (runs_in_memory(config, primitive)) continue;
        if (primitive == Primitive::Kv && prebuilt.kv) continue;
        auto pool = co_await pg::connect_pool(db);
        if (!pool) co_return pool.error();
        state.primitive_pools.emplace(primitive, std::move(*pool));
    }
    co_return ok();
}

// Every distinct database once, the system database first, then the others
// in configuration order.
asio::awaitable<Status> migrate_databases(const Config& config, const StartupState& state) {
    std::vector<std::pair<std::string, std::shared_ptr<pg::Pool>>> targets{{state.system_url, state.system_pool}};
    for (const auto& [primitive, pool] : state.primitive_pools) {
        const std::string& url = config.databases.at(primitive).url;
        bool seen = false;
        for (const auto& t : targets) seen = seen || t.first == url;
        if (!seen) targets.emplace_back(url, pool);
    }
    for (auto& [url, pool] : targets)
        if (auto st = co_await pg::run_migrations(pool); !st) co_return st;
    co_return ok();
}

}  // namespace

Kelto::~Kelto() {
    kv_.reset();
    backends_.clear();
    pool_.reset();
    postgres_url_.clear();
    embedded_.reset();
}

asio::awaitable<Result<std::shared_ptr<Kelto>>> Kelto::from_config(Config config, PrebuiltBackends prebuilt) {
    if (auto st = check_startup_config(config); !st) co_return st.error();

    StartupState state;
    if (starts_embedded_server(config)) {
        auto embedded = co_await pg::start_embedded_postgres(config.postgres.embedded_dir);
        if (!embedded) co_return embedded.error();
        state.embedded = std::move(*embedded);
        state.system_url = state.embedded->url();
    } else {
        state.system_url = config.postgres.url;
    }

    DatabaseConfig system_db = system_database(config);
    system_db.url = state.system_url;
    auto system_pool = co_await pg::connect_pool(system_db);
    if (!system_pool) co_return system_pool.error();
    state.system_pool = std::move(*system_pool);

    if (auto st = co_await open_primitive_pools(config, prebuilt, state); !st) co_return st.error();
    if (auto st = co_await migrate_databases(config, state); !st) co_return st.error();

    // Backends, in build order. Each primitive not yet provided here is
    // wired in with its own backends.
    const std::string& ns = config.namespace_name;
    std::shared_ptr<KvStore> kv = prebuilt.kv;
    if (!kv) {
        if (runs_in_memory(config, Primitive::Kv))
            kv = std::make_shared<MemoryKv>(ns);
        else
            kv = std::make_shared<PostgresKv>(ns, state.pool_for(Primitive::Kv));
    }

    std::shared_ptr<Kelto> client(new Kelto());
    client->kv_ = kv;
    client->backends_ = {kv};  // report order: kv, queue, blob, auth, config, ratelimit, schedule, pubsub
    client->pool_ = state.system_pool;
    client->postgres_url_ = state.system_url;
    client->embedded_ = state.embedded;
    co_return client;
}

std::vector<BackendInfo> Kelto::backend_report() const {
    std::vector<BackendInfo> rows;
    rows.reserve(backends_.size());
    for (const auto& b : backends_) rows.push_back(describe_backend(*b));
    return rows;
}

asio::awaitable<Status> Kelto::maintain() const {
    std::optional<Error> first;
    for (const auto& b : backends_) {
        auto st = co_await b->maintain();
        if (!st && !first) first = std::move(st).error();
    }
    if (first) co_return *first;
    co_return ok();
}

}  // namespace kelto
