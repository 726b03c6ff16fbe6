#include "lib/kelto.hpp"

#include <map>

#include "lib/startup_checks.hpp"
#include "pg/embedded/embedded_postgres.hpp"
#include "pg/migrations/runner.hpp"
#include "pg/pool.hpp"

namespace kelto {
namespace {

// Build order: the scheduler comes after the queue it feeds.
struct FactoryEntry {
    Primitive primitive;
    BackendFactory make;
};
constexpr std::array<FactoryEntry, kAllPrimitives.size()> kFactories = {{
    {Primitive::Kv, &make_kv_backend},
    {Primitive::Queue, &make_queue_backend},
    {Primitive::Config, &make_config_backend},
    {Primitive::Ratelimit, &make_ratelimit_backend},
    {Primitive::Auth, &make_auth_backend},
    {Primitive::Pubsub, &make_pubsub_backend},
    {Primitive::Schedule, &make_schedule_backend},
    {Primitive::Blob, &make_blob_backend},
}};

constexpr std::size_t index_of(Primitive p) noexcept { return static_cast<std::size_t>(p); }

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
        if (prebuilt[primitive]) continue;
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
    for (auto& b : backends_) b = BuiltBackend{};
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

    BackendTable built{};
    for (const auto& factory : kFactories) {
        BuiltBackend& slot = built[index_of(factory.primitive)];
        if (prebuilt[factory.primitive]) {
            slot = prebuilt[factory.primitive];
            continue;
        }
        const bool memory = runs_in_memory(config, factory.primitive);
        BackendContext ctx{&config,
                           factory.primitive,
                           memory,
                           config.namespace_name,
                           memory ? nullptr : state.pool_for(factory.primitive),
                           state.system_url,
                           &built};
        auto backend = co_await factory.make(std::move(ctx));
        if (!backend) co_return std::move(backend).error();
        slot = std::move(*backend);
    }

    std::shared_ptr<Kelto> client(new Kelto());
    client->backends_ = std::move(built);
    client->pool_ = state.system_pool;
    client->postgres_url_ = state.system_url;
    client->embedded_ = state.embedded;
    co_return client;
}

std::vector<std::shared_ptr<Backend>> Kelto::backends() const {
    std::vector<std::shared_ptr<Backend>> rows;
    rows.reserve(backends_.size());
    for (Primitive p : kAllPrimitives)  // kAllPrimitives is the report order
        if (const auto& b = backends_[index_of(p)]) rows.push_back(b.backend);
    return rows;
}

std::vector<BackendInfo> Kelto::backend_report() const {
    std::vector<BackendInfo> rows;
    for (const auto& b : backends()) rows.push_back(describe_backend(*b));
    return rows;
}

asio::awaitable<Status> Kelto::maintain() const {
    std::optional<Error> first;
    for (const auto& b : backends()) {
        auto st = co_await b->maintain();
        if (!st && !first) first = std::move(st).error();
    }
    if (first) co_return *first;
    co_return ok();
}

}  // namespace kelto
