#include "backend/backend_factory.hpp"
#include "queue/queue.hpp"
#include "schedule/memory_scheduler.hpp"
#include "schedule/postgres_scheduler.hpp"

namespace kelto {

// The scheduler is built after the queue and feeds whichever queue the client
// has. Without a queue in this build there is nothing to feed: no scheduler.
asio::awaitable<Result<BuiltBackend>> make_schedule_backend(BackendContext ctx) {
    auto queue = backend_as<Queue>(*ctx.built);
    if (!queue) co_return BuiltBackend{};
    if (ctx.memory)
        co_return built_backend<Scheduler>(std::make_shared<MemoryScheduler>(std::move(ctx.ns), std::move(queue)));
    co_return built_backend<Scheduler>(
        std::make_shared<PostgresScheduler>(std::move(ctx.ns), std::move(ctx.pool), std::move(queue)));
}

}  // namespace kelto
