#include "pg/fork_gate.hpp"

#include <libpq-fe.h>
#include <pthread.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <mutex>

#include "runtime/per_process.hpp"

namespace kelto::pg {
namespace {

// How long a fork waits, in all, for the calls inside the gate to end and
// for libpq's thread lock. The calls take milliseconds (a slow resolver,
// seconds). One that cannot end while the fork is being prepared (say a
// library loaded by the resolver registers a fork handler of its own, which
// waits for glibc's fork lock) must not hang the parent: past this the fork
// goes ahead as it would without the gate.
constexpr auto kDrainLimit = std::chrono::seconds(5);

struct GateState {
    const std::uint64_t generation = fork_generation();
    std::mutex mutex;
    std::condition_variable changed;
    int inside = 0;
    bool forking = false;
};

// A child of fork() gets a fresh one: a thread it lacks may have held the
// parent's mutex.
GateState& gate() { return per_process<GateState>(); }

thread_local int t_depth = 0;

// libpq's thread lock, ours so that a fork can take it: libpq's default is a
// static mutex of its own, which a fork copies held when a runtime thread is
// inside it.
pthread_mutex_t g_libpq_lock = PTHREAD_MUTEX_INITIALIZER;
bool g_libpq_lock_taken = false;  // by the fork under way

void libpq_thread_lock(int acquire) {
    if (acquire) ::pthread_mutex_lock(&g_libpq_lock);
    else ::pthread_mutex_unlock(&g_libpq_lock);
}

// std::chrono::steady_clock reads CLOCK_MONOTONIC.
timespec monotonic_timespec(std::chrono::steady_clock::time_point t) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

void before_fork() {
    // One deadline for both waits: the gate and libpq's lock together hold a
    // fork up for kDrainLimit at most, not for that long each.
    const auto deadline = std::chrono::steady_clock::now() + kDrainLimit;
    {
        GateState& g = gate();
        std::unique_lock lock(g.mutex);
        g.forking = true;
        g.changed.wait_until(lock, deadline, [&] { return g.inside == 0; });
    }
    const timespec until = monotonic_timespec(deadline);
    g_libpq_lock_taken = ::pthread_mutex_clocklock(&g_libpq_lock, CLOCK_MONOTONIC, &until) == 0;
}

void after_fork_in_parent() {
    if (g_libpq_lock_taken) ::pthread_mutex_unlock(&g_libpq_lock);
    GateState& g = gate();
    {
        std::lock_guard lock(g.mutex);
        g.forking = false;
    }
    g.changed.notify_all();
}

// Whoever held the lock in the parent is not in this process.
void after_fork_in_child() { ::pthread_mutex_init(&g_libpq_lock, nullptr); }

// At load, before any thread of ours can be inside libpq.
const bool g_installed = [] {
    PQregisterThreadLock(&libpq_thread_lock);
    ::pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child);
    return true;
}();

}  // namespace

ForkGate::ForkGate() noexcept {
    (void)g_installed;
    if (t_depth++ > 0) return;
    GateState& g = gate();
    std::unique_lock lock(g.mutex);
    g.changed.wait(lock, [&] { return !g.forking; });
    ++g.inside;
}

ForkGate::~ForkGate() {
    if (--t_depth > 0) return;
    GateState& g = gate();
    std::unique_lock lock(g.mutex);
    // A child's fresh gate does not count the calls its parent had inside.
    if (g.inside == 0) return;
    if (--g.inside == 0 && g.forking) {
        lock.unlock();
        g.changed.notify_all();
    }
}

}  // namespace kelto::pg
