#include "lib/backend_factory.hpp"

namespace kelto {

// Not wired in yet: the client runs without a configuration backend.
asio::awaitable<Result<BuiltBackend>> make_config_backend(BackendContext) { co_return BuiltBackend{}; }

}  // namespace kelto
