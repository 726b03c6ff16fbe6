#include "backend/backend_factory.hpp"
#include "ratelimit/memory_rate_limiter.hpp"
#include "ratelimit/postgres_rate_limiter.hpp"

namespace kelto {

asio::awaitable<Result<BuiltBackend>> make_ratelimit_backend(BackendContext ctx) {
    const bool fail_open = ctx.config->ratelimit_fail_open;
    if (ctx.memory) co_return built_backend<RateLimiter>(std::make_shared<MemoryRateLimiter>(std::move(ctx.ns), fail_open));
    // A check waits for a row another transaction holds as long as its
    // statement would have: lock_timeout, else statement_timeout.
    const DatabaseConfig db = database_config_for(*ctx.config, Primitive::Ratelimit);
    const Duration held_wait = db.lock_timeout > Duration::zero() ? db.lock_timeout : db.statement_timeout;
    co_return built_backend<RateLimiter>(
        std::make_shared<PostgresRateLimiter>(std::move(ctx.ns), std::move(ctx.pool), fail_open, held_wait));
}

}  // namespace kelto
