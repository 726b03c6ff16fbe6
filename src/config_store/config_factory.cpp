/*
 * Builds the configuration-store backend: a MemoryConfigStore when ctx.memory is set, otherwise a
 * PostgresConfigStore over ctx.pool, both given ctx.ns.
 */
#include "backend/backend_factory.hpp"
#include "config_store/memory_config_store.hpp"
#include "config_store/postgres_config_store.hpp"

namespace kelto {

asio::awaitable<Result<BuiltBackend>> make_config_backend(BackendContext ctx) {
    if (ctx.memory) co_return built_backend<ConfigStore>(std::make_shared<MemoryConfigStore>(std::move(ctx.ns)));
    co_return built_backend<ConfigStore>(std::make_shared<PostgresConfigStore>(std::move(ctx.pool), std::move(ctx.ns)));
}

}  // namespace kelto
