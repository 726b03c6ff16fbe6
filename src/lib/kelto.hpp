// The assembled client: every backend, the backend report, the pools, the
// resolved system-database URL and the embedded server. Built once by
// from_config, then read-only and shared by every call until it is closed.
#pragma once

#include <asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "backend/backend.hpp"
#include "backend/backend_factory.hpp"
#include "common/error.hpp"
#include "config/config.hpp"
#include "runtime/gate.hpp"

namespace kelto {

namespace pg {
class Pool;
class EmbeddedPostgres;
}  // namespace pg

// Backends supplied by the caller instead of being built from configuration,
// by primitive (tests hand in fakes this way).
struct PrebuiltBackends {
    BackendTable by_primitive{};

    template <class I>
    PrebuiltBackends& with(std::shared_ptr<I> impl) {
        by_primitive[static_cast<std::size_t>(primitive_of<I>)] = built_backend<I>(std::move(impl));
        return *this;
    }
    const BuiltBackend& operator[](Primitive p) const noexcept { return by_primitive[static_cast<std::size_t>(p)]; }
};

// Lifetime: a client is closed explicitly (close(), or close_later() where
// the caller must not wait), never by its destructor. Closing stops taking
// calls, waits on the gate of calls in flight, then closes the backends (the
// pub/sub listener), the pools and last the embedded server, each blocking
// step on the blocking pool. The destructor only frees memory, so any thread
// may drop the last handle.
class Kelto {
public:
    // Checks the configuration, starts what it names (pools, migrations,
    // backends) and returns the client, or the first Error; on failure
    // everything made so far is closed first. Runs on the shared runtime.
    static asio::awaitable<Result<std::shared_ptr<Kelto>>> from_config(Config config, PrebuiltBackends prebuilt = {});

    // The backend serving interface `I` (KvStore, Queue, ...); null when the
    // primitive has no implementation in this build. Thread-safe.
    template <class I>
    std::shared_ptr<I> get() const noexcept {
        return backend_as<I>(backends_);
    }

    // Report order: kv, queue, blob, auth, config, ratelimit, schedule, pubsub.
    std::vector<std::shared_ptr<Backend>> backends() const;
    std::vector<BackendInfo> backend_report() const;
    // Every backend's pass in report order; keeps going after a failure and
    // returns the first one.
    asio::awaitable<Status> maintain() const;

    const std::string& postgres_url() const noexcept { return postgres_url_; }

    // A call's place in the gate of calls in flight: close() waits until
    // every pass is released. Empty once a close began: the call must not
    // start. Never blocks; thread-safe.
    Gate::Pass enter() noexcept { return calls_.enter(); }
    // Whether a close began (enter() refuses).
    bool closing() const noexcept { return calls_.is_shut(); }

    // Closes the client (see the class comment). Runs on the shared runtime
    // and never blocks a worker. Idempotent: a later call waits for the
    // first to end. Never fails. In a child of fork() it only refuses calls:
    // what the client holds is the parent's.
    asio::awaitable<void> close();
    // close() in the background: calls are refused before this returns, the
    // rest runs on the shared runtime. Never blocks, never throws; any
    // thread, a loop thread holding the interpreter lock included.
    static void close_later(std::shared_ptr<Kelto> client) noexcept;
    // For a process about to exit: closes every client of this process not
    // closed yet, without waiting for calls in flight and stopping an
    // embedded server as an exiting process does (StopMode::Exit), then
    // waits until every close begun has ended or `limit` passed; true when
    // they all ended. Blocking; call it without the interpreter lock, while
    // the runtime still runs.
    static bool close_all_for_exit(std::chrono::milliseconds limit) noexcept;
    // Clients of this process whose close began and has not ended yet (for
    // tests and diagnostics). Thread-safe.
    static std::size_t closes_under_way() noexcept;

    ~Kelto();

private:
    Kelto();
    // The synchronous first step of a close: refuse calls, announce the
    // embedded server's stop. Idempotent.
    void begin_close() noexcept;
    // The steps after the gate, run once.
    asio::awaitable<void> release_resources();

    BackendTable backends_{};
    std::vector<std::shared_ptr<pg::Pool>> pools_;  // every pool start-up opened, the system pool first
    std::string postgres_url_;
    std::shared_ptr<pg::EmbeddedPostgres> embedded_;

    Gate calls_;
    // Held while the client is open: its release ends the close, which every
    // later closer waits for.
    Gate closed_;
    Gate::Pass open_;
    std::atomic<bool> close_begun_{false};
    std::atomic<bool> exiting_{false};  // close for an exiting process
    const std::uint64_t fork_generation_;
};

}  // namespace kelto
