// How a primitive's backend is built at start-up: one factory per primitive,
// each in its primitive's own directory, called by Kelto::from_config in
// build order. Wiring a primitive in is writing its factory and naming it in
// the shared lists: the Primitive enum (common/primitive.hpp), a declaration
// below, the build order in lib/kelto.cpp and its configuration table in
// config/.
#pragma once

#include <asio/awaitable.hpp>

#include <array>
#include <memory>
#include <string>

#include "backend/backend.hpp"
#include "common/error.hpp"
#include "common/primitive.hpp"
#include "config/config.hpp"

namespace kelto {

namespace pg {
class Pool;
}

// One built backend seen two ways: as the Backend the report and maintain
// walk, and as its primitive's interface (type-erased here; Kelto::get<I>()
// gives it back typed). Both point at the same object. Empty when the
// primitive has no implementation in this build.
struct BuiltBackend {
    std::shared_ptr<Backend> backend;
    std::shared_ptr<void> iface;

    explicit operator bool() const noexcept { return backend != nullptr; }
};

// Wraps an implementation of interface `I` (which derives from Backend).
template <class I>
BuiltBackend built_backend(std::shared_ptr<I> impl) {
    static_assert(std::is_base_of_v<Backend, I>);
    return BuiltBackend{impl, std::static_pointer_cast<void>(std::static_pointer_cast<I>(impl))};
}

// The backends built so far, by primitive (build order: kv, queue, config,
// ratelimit, auth, pubsub, schedule, blob), so a later one can use an
// earlier one: the scheduler feeds the client's queue.
using BackendTable = std::array<BuiltBackend, kAllPrimitives.size()>;

template <class I>
std::shared_ptr<I> backend_as(const BackendTable& table) {
    return std::static_pointer_cast<I>(table[static_cast<std::size_t>(primitive_of<I>)].iface);
}

// What a factory gets. The pointers outlive the factory's coroutine (they
// belong to from_config's frame).
struct BackendContext {
    const Config* config = nullptr;
    Primitive primitive = Primitive::Kv;
    bool memory = false;               // configured to run in process memory
    std::string ns;                    // the configured namespace, "" when none
    std::shared_ptr<pg::Pool> pool;    // its [databases] entry's pool, else the system pool; null when memory
    std::string system_url;            // the resolved system-database URL
    const BackendTable* built = nullptr;
};

using BackendFactory = asio::awaitable<Result<BuiltBackend>> (*)(BackendContext ctx);

// The factories, one per primitive, each defined in its primitive's directory.
// A factory fails only with start-up errors (Config, or what its Part names).
asio::awaitable<Result<BuiltBackend>> make_kv_backend(BackendContext ctx);
asio::awaitable<Result<BuiltBackend>> make_queue_backend(BackendContext ctx);
asio::awaitable<Result<BuiltBackend>> make_config_backend(BackendContext ctx);
asio::awaitable<Result<BuiltBackend>> make_ratelimit_backend(BackendContext ctx);
asio::awaitable<Result<BuiltBackend>> make_auth_backend(BackendContext ctx);
asio::awaitable<Result<BuiltBackend>> make_pubsub_backend(BackendContext ctx);
asio::awaitable<Result<BuiltBackend>> make_schedule_backend(BackendContext ctx);
asio::awaitable<Result<BuiltBackend>> make_blob_backend(BackendContext ctx);

}  // namespace kelto
