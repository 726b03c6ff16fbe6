#include "lib/backend_factory.hpp"

namespace kelto {

// Not wired in yet: the client runs without a authentication backend.
asio::awaitable<Result<BuiltBackend>> make_auth_backend(BackendContext) { co_return BuiltBackend{}; }

}  // namespace kelto
