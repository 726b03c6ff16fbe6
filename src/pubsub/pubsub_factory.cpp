#include "lib/backend_factory.hpp"

namespace kelto {

// Not wired in yet: the client runs without a pub/sub backend.
asio::awaitable<Result<BuiltBackend>> make_pubsub_backend(BackendContext) { co_return BuiltBackend{}; }

}  // namespace kelto
