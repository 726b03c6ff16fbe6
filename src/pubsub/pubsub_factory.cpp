#include "backend/backend_factory.hpp"
#include "pubsub/memory_pubsub.hpp"
#include "pubsub/postgres_pubsub.hpp"

namespace kelto {

asio::awaitable<Result<BuiltBackend>> make_pubsub_backend(BackendContext ctx) {
    if (ctx.memory) co_return built_backend<PubSub>(std::make_shared<MemoryPubSub>(std::move(ctx.ns)));
    // The listener's database: the [databases.pubsub] entry, else the system
    // database as resolved at start-up (an embedded server's URL included).
    DatabaseConfig listener = database_config_for(*ctx.config, Primitive::Pubsub);
    if (!ctx.config->databases.contains(Primitive::Pubsub)) listener.url = ctx.system_url;
    co_return built_backend<PubSub>(
        std::make_shared<PostgresPubSub>(std::move(listener), std::move(ctx.ns), std::move(ctx.pool)));
}

}  // namespace kelto
