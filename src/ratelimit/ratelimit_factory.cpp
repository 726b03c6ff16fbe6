#include "lib/backend_factory.hpp"

namespace kelto {

// Not wired in yet: the client runs without a rate-limit backend.
asio::awaitable<Result<BuiltBackend>> make_ratelimit_backend(BackendContext) { co_return BuiltBackend{}; }

}  // namespace kelto
