/*
 * Picks the key-value backend: MemoryKv when ctx.memory is set, otherwise PostgresKv on ctx.pool,
 * both given the context's namespace.
 */
#include "backend/backend_factory.hpp"
#include "kv/memory_kv.hpp"
#include "kv/postgres_kv.hpp"

namespace kelto {

asio::awaitable<Result<BuiltBackend>> make_kv_backend(BackendContext ctx) {
    if (ctx.memory) co_return built_backend<KvStore>(std::make_shared<MemoryKv>(std::move(ctx.ns)));
    co_return built_backend<KvStore>(std::make_shared<PostgresKv>(std::move(ctx.ns), std::move(ctx.pool)));
}

}  // namespace kelto
