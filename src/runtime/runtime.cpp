#include "runtime/runtime.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>

namespace kelto {
namespace {

// Operations mostly wait on sockets; CPU-heavy work goes to the blocking pool.
// More workers than this only add wake-ups: every handler queued while others
// sleep wakes one, and those wake-ups cost more than the operations.
unsigned default_workers() { return std::clamp(std::thread::hardware_concurrency() / 2, 2u, 4u); }

std::mutex g_shared_mutex;
Runtime* g_shared = nullptr;  // never freed: threads may still touch it at exit

}  // namespace

Runtime::Runtime(unsigned worker_threads, unsigned blocking_threads)
    : work_(asio::make_work_guard(io_)),
      // Password hashes (capped at one per core) must leave room for the
      // hand-back of results to Python and for file work.
      blocking_(blocking_threads ? blocking_threads : std::max(8u, 2 * std::thread::hardware_concurrency())) {
    unsigned n = worker_threads ? worker_threads : default_workers();
    workers_.reserve(n);
    for (unsigned i = 0; i < n; ++i) workers_.emplace_back([this] { run_worker(); });
}

// A handler that throws must not end the thread (std::terminate) nor the
// runtime: report it and keep serving.
void Runtime::run_worker() noexcept {
    for (;;) {
        try {
            io_.run();
            return;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "keltolib: a runtime task failed: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "keltolib: a runtime task failed\n");
        }
    }
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
    std::lock_guard lock(stop_mutex_);
    if (stopped_.exchange(true)) return;
    work_.reset();
    io_.stop();
    for (auto& t : workers_)
        if (t.joinable()) t.join();
    blocking_.stop();
    blocking_.join();
}

Runtime& Runtime::shared() {
    std::lock_guard lock(g_shared_mutex);
    if (g_shared == nullptr) g_shared = new Runtime();
    return *g_shared;
}

void Runtime::shutdown_shared() {
    Runtime* rt;
    {
        std::lock_guard lock(g_shared_mutex);
        rt = g_shared;
    }
    if (rt != nullptr) rt->stop();
}

}  // namespace kelto
