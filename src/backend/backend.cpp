/*
 * Default no-op maintain and close for backends, and the report row built from a backend's
 * constant facts.
 */
#include "backend/backend.hpp"

namespace kelto {

asio::awaitable<Status> Backend::maintain() { co_return ok(); }
asio::awaitable<void> Backend::close() { co_return; }

BackendInfo describe_backend(const Backend& b) {
    return BackendInfo{std::string(primitive_name(b.primitive())), std::string(b.provider()), b.durable(),
                       std::string(b.caveats())};
}

}  // namespace kelto
