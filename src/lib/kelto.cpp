#include "lib/kelto.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <map>
#include <mutex>

#include "lib/startup_checks.hpp"
#include "pg/embedded/embedded_postgres.hpp"
#include "pg/migrations/runner.hpp"
#include "pg/open_database.hpp"
#include "runtime/per_process.hpp"
#include "runtime/runtime.hpp"

namespace kelto {
namespace {

// Build order: the scheduler comes after the queue it feeds.
struct FactoryEntry {
    Primitive primitive;
    BackendFactory make;
};
constexpr auto kFactories = std::to_array<FactoryEntry>({
    {Primitive::Kv, &make_kv_backend},
    {Primitive::Queue, &make_queue_backend},
    {Primitive::Config, &make_config_backend},
    {Primitive::Ratelimit, &make_ratelimit_backend},
    {Primitive::Auth, &make_auth_backend},
    {Primitive::Pubsub, &make_pubsub_backend},
    {Primitive::Schedule, &make_schedule_backend},
    {Primitive::Blob, &make_blob_backend},
});
static_assert(kFactories.size() == kAllPrimitives.size(), "one factory per primitive");

constexpr std::size_t index_of(Primitive p) noexcept { return static_cast<std::size_t>(p); }

// What start-up has made so far. A failed start closes it (close_startup)
// before returning its error, so it leaves nothing running.
struct StartupState {
    std::shared_ptr<pg::EmbeddedPostgres> embedded;
    std::string system_url;
    std::shared_ptr<pg::Pool> system_pool;
    std::map<Primitive, std::shared_ptr<pg::Pool>> primitive_pools;
    BackendTable backends{};  // built (or handed in) so far, in build order

    const std::shared_ptr<pg::Pool>& pool_for(Primitive p) const {
        auto it = primitive_pools.find(p);
        return it != primitive_pools.end() ? it->second : system_pool;
    }
    // Every pool opened, the system pool first.
    std::vector<std::shared_ptr<pg::Pool>> pools() const {
        std::vector<std::shared_ptr<pg::Pool>> all;
        if (system_pool) all.push_back(system_pool);
        for (const auto& [p, pool] : primitive_pools) all.push_back(pool);
        return all;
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

// The blocking steps of a close, on the blocking pool. Plain functions: g++
// 12 destroys a lambda temporary inside a co_await expression twice.
asio::awaitable<bool> close_pools(std::vector<std::shared_ptr<pg::Pool>> pools) {
    return Runtime::shared().run_blocking([pools = std::move(pools)] {
        for (const auto& pool : pools) pool->close();
        return true;
    });
}

asio::awaitable<bool> stop_server(std::shared_ptr<pg::EmbeddedPostgres> server, pg::StopMode mode) {
    return Runtime::shared().run_blocking([server = std::move(server), mode] {
        server->close(mode);
        return true;
    });
}

// Closes what a failed start made, the way a client's close does: the
// backends (the last built first: a scheduler before the queue it feeds),
// then the pools, then the embedded server.
asio::awaitable<void> close_startup(const StartupState& state) {
    for (auto f = kFactories.rbegin(); f != kFactories.rend(); ++f)
        if (const auto& built = state.backends[index_of(f->primitive)]) co_await built.backend->close();
    auto pools = close_pools(state.pools());
    co_await std::move(pools);
    if (!state.embedded) co_return;
    auto stop = stop_server(state.embedded, pg::StopMode::Release);
    co_await std::move(stop);
}

// The clients of this process that are not closed yet, for
// close_all_for_exit.
struct OpenClients {
    std::mutex mutex;
    std::condition_variable ended;  // a close ended
    std::vector<std::weak_ptr<Kelto>> clients;
    const std::uint64_t generation = fork_generation();
};

// A child of fork() has its own: the parent's clients are the parent's to close.
OpenClients& open_clients() { return per_process<OpenClients>(); }

// Starts what the configuration names and builds the backends, recording
// each in `state` as it is made.
asio::awaitable<Status> start_everything(Config config, PrebuiltBackends prebuilt, StartupState& state) {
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

    BackendTable& built = state.backends;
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
    co_return ok();
}

asio::awaitable<void> run_close(std::shared_ptr<Kelto> client) { co_await client->close(); }

}  // namespace

Kelto::Kelto() : open_(closed_.enter()), fork_generation_(fork_generation()) {}

Kelto::~Kelto() {
    // Memory only once closed. A client never closed (a C++ owner that did
    // not, or a copy inherited through fork()) lets its members go in this
    // order, the embedded server last (see ~EmbeddedPostgres).
    for (auto& b : backends_) b = BuiltBackend{};
    pools_.clear();
    postgres_url_.clear();
    embedded_.reset();
}

asio::awaitable<Result<std::shared_ptr<Kelto>>> Kelto::from_config(Config config, PrebuiltBackends prebuilt) {
    if (auto st = check_startup_config(config); !st) co_return st.error();

    StartupState state;
    Status started = ok();
    std::exception_ptr thrown;  // out of memory, say: a failure all the same
    try {
        started = co_await start_everything(std::move(config), std::move(prebuilt), state);
    } catch (...) {
        thrown = std::current_exception();
    }
    if (thrown || !started) {
        co_await close_startup(state);
        if (thrown) std::rethrow_exception(thrown);
        co_return std::move(started).error();
    }
    std::shared_ptr<Kelto> client(new Kelto());
    client->backends_ = std::move(state.backends);
    client->pools_ = state.pools();
    client->postgres_url_ = state.system_url;
    client->embedded_ = state.embedded;
    OpenClients& open = open_clients();
    {
        std::lock_guard lock(open.mutex);
        std::erase_if(open.clients, [](const std::weak_ptr<Kelto>& w) { return w.expired(); });
        open.clients.push_back(client);
    }
    co_return client;
}

void Kelto::begin_close() noexcept {
    calls_.shut();
    if (embedded_ && fork_generation_ == fork_generation()) embedded_->close_pending();
}

asio::awaitable<void> Kelto::release_resources() {
    if (fork_generation_ != fork_generation()) co_return;
    co_await calls_.close();
    for (const auto& b : backends()) co_await b->close();
    auto pools = close_pools(pools_);
    co_await std::move(pools);
    if (!embedded_) co_return;
    auto stop = stop_server(embedded_, exiting_.load() ? pg::StopMode::Exit : pg::StopMode::Release);
    co_await std::move(stop);
}

asio::awaitable<void> Kelto::close() {
    begin_close();
    if (!close_begun_.exchange(true)) {
        try {
            co_await release_resources();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "keltolib: closing a client failed: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "keltolib: closing a client failed\n");
        }
        OpenClients& open = open_clients();
        {
            std::lock_guard lock(open.mutex);
            open_.reset();
        }
        open.ended.notify_all();
    }
    co_await closed_.close();
}

void Kelto::close_later(std::shared_ptr<Kelto> client) noexcept {
    if (!client) return;
    client->begin_close();
    // A close under way holds what it needs and ends on its own.
    if (client->close_begun_.load()) return;
    try {
        asio::co_spawn(Runtime::shared().executor(), run_close(std::move(client)), asio::detached);
    } catch (...) {
        std::fprintf(stderr, "keltolib: could not start closing a client; it is closed at exit\n");
    }
}

std::size_t Kelto::closes_under_way() noexcept {
    OpenClients& open = open_clients();
    std::lock_guard lock(open.mutex);
    std::size_t n = 0;
    for (const auto& w : open.clients)
        if (auto client = w.lock(); client && client->closing() && client->open_) ++n;
    return n;
}

bool Kelto::close_all_for_exit(std::chrono::milliseconds limit) noexcept {
    try {
        OpenClients& open = open_clients();
        std::vector<std::shared_ptr<Kelto>> closing;
        {
            std::lock_guard lock(open.mutex);
            for (const auto& w : open.clients)
                if (auto client = w.lock(); client && client->open_) closing.push_back(std::move(client));
        }
        for (const auto& client : closing) {
            client->exiting_.store(true);
            client->calls_.abandon();
            close_later(client);
        }
        std::unique_lock lock(open.mutex);
        return open.ended.wait_for(lock, limit, [&] {
            return std::none_of(closing.begin(), closing.end(), [](const auto& c) { return bool(c->open_); });
        });
    } catch (...) {
        return false;
    }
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
