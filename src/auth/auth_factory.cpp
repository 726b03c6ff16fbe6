/*
 * Builds the authentication backend: the in-process store when the context asks for memory,
 * otherwise the Postgres store on the context's pool.
 */
#include "auth/memory_auth.hpp"
#include "auth/postgres_auth.hpp"
#include "backend/backend_factory.hpp"

namespace kelto {

asio::awaitable<Result<BuiltBackend>> make_auth_backend(BackendContext ctx) {
    if (ctx.memory) co_return built_backend<AuthStore>(std::make_shared<MemoryAuth>(std::move(ctx.ns)));
    co_return built_backend<AuthStore>(std::make_shared<PostgresAuth>(std::move(ctx.ns), std::move(ctx.pool)));
}

}  // namespace kelto
