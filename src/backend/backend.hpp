// What every backend reports about itself, and its housekeeping pass.
#pragma once

#include <asio/awaitable.hpp>

#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/primitive.hpp"

namespace kelto {

class Backend {
public:
    virtual ~Backend() = default;
    // Constant facts: no I/O, callable from any thread.
    virtual std::string_view provider() const noexcept = 0;  // "postgres", "memory" or "filesystem"
    virtual Primitive primitive() const noexcept = 0;
    virtual bool durable() const noexcept = 0;
    virtual std::string_view caveats() const noexcept = 0;  // "none" when there is nothing to say
    // Whether the store's operations complete without suspending (no I/O,
    // no wait, nothing handed to another thread), so that a caller may run
    // one to its end on its own thread. Operations an interface names as
    // waiting in every store (password hashing, a dequeue's poll, a
    // scheduler's tick) are outside the claim. A wrong claim costs speed,
    // not safety: run_inline finishes such an operation on the runtime.
    virtual bool completes_inline() const noexcept { return false; }
    // One housekeeping pass; by default nothing to do.
    virtual asio::awaitable<Status> maintain();
    // Releases what the backend owns beyond memory (a listening connection
    // and its task, say) after its owner stopped calling it; by default
    // nothing. Never blocks a runtime worker; idempotent. The destructor
    // then only frees memory. Pools are not the backend's: its owner closes
    // them after this.
    virtual asio::awaitable<void> close();
};

// One row of the backend report.
struct BackendInfo {
    std::string primitive;
    std::string provider;
    bool durable = false;
    std::string caveats;
};

BackendInfo describe_backend(const Backend& backend);

}  // namespace kelto
