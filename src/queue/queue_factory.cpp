/*
 * Picks the queue for a backend context: the in-memory queue when ctx.memory is set, otherwise the
 * PostgreSQL one on the context's pool, both given the configured dedup window and retention.
 */
#include "backend/backend_factory.hpp"
#include "queue/memory_queue.hpp"
#include "queue/postgres_queue.hpp"

namespace kelto {

asio::awaitable<Result<BuiltBackend>> make_queue_backend(BackendContext ctx) {
    const QueueSettings& settings = ctx.config->queue;
    if (ctx.memory)
        co_return built_backend<Queue>(
            std::make_shared<MemoryQueue>(std::move(ctx.ns), settings.dedup_window, settings.retention));
    co_return built_backend<Queue>(std::make_shared<PostgresQueue>(std::move(ctx.ns), std::move(ctx.pool),
                                                                   settings.dedup_window, settings.retention));
}

}  // namespace kelto
