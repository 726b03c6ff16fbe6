#include "runtime/runtime.hpp"
#include "runtime/spin_gate.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>

namespace kelto {
namespace {

// Operations mostly wait on sockets; CPU-heavy work goes to the blocking pool.
// One worker serves them all. With more, every completion the reactor's
// thread finds hands the reactor to a sleeping worker (a futex wake), and
// every handler queued while others sleep wakes one: those wake-ups cost
// more than the operations (64 concurrent PostgreSQL gets: ~80k/s with four
// workers, ~90k/s with one, ~120k/s with one that polls, see serve()).
constexpr unsigned kDefaultWorkers = 1;

// How long a worker that has just run a handler keeps polling the reactor
// before it sleeps in it. A reply from a server nearby, or the next call of a
// loop that awaits one call at a time, comes within tens of microseconds;
// waking a worker that slept in epoll costs as much again, more on a quiet
// machine. Short, so that an idle process gives the core up at once, and a
// slow statement costs at most this much CPU. Not on a crowded machine
// (SpinPolicy).
constexpr auto kWorkerSpin = std::chrono::microseconds(200);

// Runs the context's handlers until it stops, polling for kWorkerSpin after
// the last one before each sleep.
void serve(asio::io_context& io) {
    using Clock = std::chrono::steady_clock;
    auto last_ran = Clock::now();
    for (;;) {
        if (io.poll() > 0) {
            last_ran = Clock::now();
            continue;
        }
        if (io.stopped()) return;
        const auto now = Clock::now();
        if (now - last_ran < kWorkerSpin && this_thread_may_spin(now)) {
            // About a microsecond between looks: each is a system call.
            for (int i = 0; i < 32; ++i) cpu_relax();
            continue;
        }
        io.run_one();
        last_ran = Clock::now();
    }
}

std::mutex g_shared_mutex;
Runtime* g_shared = nullptr;  // never freed: threads may still touch it at exit

// The shared runtime's lock is held across fork(), so the child never
// inherits it locked by a thread it does not have.
void before_fork() { g_shared_mutex.lock(); }
void after_fork_in_parent() { g_shared_mutex.unlock(); }
void after_fork_in_child() {
    SpinGate::process().reset();
    g_shared_mutex.unlock();
}

// Registered before the first runtime exists (static initialisation of the
// library); nothing of ours needs handling across a fork before that.
const bool g_fork_handlers = [] {
    ::pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child);
    return true;
}();

}  // namespace

SpinGate& SpinGate::process() noexcept {
    // Constant-initialised and trivially destructible: usable from any thread until exit.
    static SpinGate gate;
    return gate;
}

Runtime::Core::Core(unsigned blocking_threads)
    : work(asio::make_work_guard(io)),
      // Password hashes (capped at one per core) must leave room for the
      // hand-back of results to Python and for file work.
      blocking(blocking_threads ? blocking_threads : std::max(8u, 2 * std::thread::hardware_concurrency())) {}

Runtime::Runtime(unsigned worker_threads, unsigned blocking_threads)
    : core_(std::make_unique<Core>(blocking_threads)), generation_(fork_generation()) {
    (void)g_fork_handlers;
    unsigned n = worker_threads ? worker_threads : kDefaultWorkers;
    core_->workers.reserve(n);
    for (unsigned i = 0; i < n; ++i) core_->workers.emplace_back([this] { run_worker(); });
}

// A handler that throws must not end the thread (std::terminate) nor the
// runtime: report it and keep serving.
void Runtime::run_worker() noexcept {
    for (;;) {
        try {
            serve(core_->io);
            return;
        } catch (...) {
            const Caught c = caught();
            if (c.what != nullptr) std::fprintf(stderr, "keltolib: a runtime task failed: %s\n", c.what);
            else std::fprintf(stderr, "keltolib: a runtime task failed\n");
        }
    }
}

Runtime::~Runtime() {
    stop();
    // In a child of fork() the parent's reactor, threads and their locks
    // must not be touched, not even to destroy them.
    if (!owned_here()) (void)core_.release();
}

void Runtime::stop() {
    if (!owned_here()) {
        stopped_.store(true);
        return;
    }
    std::lock_guard lock(stop_mutex_);
    if (stopped_.exchange(true)) return;
    core_->work.reset();
    core_->io.stop();
    for (auto& t : core_->workers)
        if (t.joinable()) t.join();
    core_->blocking.stop();
    core_->blocking.join();
}

Runtime& Runtime::shared() {
    std::lock_guard lock(g_shared_mutex);
    // The runtime of a parent process is left as it is (see the header).
    if (g_shared != nullptr && !g_shared->owned_here()) g_shared = nullptr;
    if (g_shared == nullptr) g_shared = new Runtime();
    return *g_shared;
}

void Runtime::shutdown_shared() {
    Runtime* rt;
    {
        std::lock_guard lock(g_shared_mutex);
        rt = g_shared;
    }
    if (rt != nullptr && rt->owned_here()) rt->stop();
}

}  // namespace kelto
