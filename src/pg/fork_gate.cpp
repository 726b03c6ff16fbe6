#include "pg/fork_gate.hpp"

#include <libpq-fe.h>
#include <pthread.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

namespace kelto::pg {
namespace {

// How long a fork waits for the calls inside the gate to end. They take
// milliseconds (a slow resolver, seconds). One that cannot end while the fork
// is being prepared (say a library loaded by the resolver registers a fork
// handler of its own, which waits for glibc's fork lock) must not hang the
// parent: past this the fork goes ahead as it would without the gate.
constexpr auto kDrainLimit = std::chrono::seconds(5);

struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    int inside = 0;
    bool forking = false;
};

// Never destroyed (threads may pass through it during exit); rebuilt in place
// in a child, where a thread the child lacks may have held its mutex.
Gate* const g_gate = new Gate();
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

void before_fork() {
    {
        std::unique_lock lock(g_gate->mutex);
        g_gate->forking = true;
        g_gate->changed.wait_for(lock, kDrainLimit, [] { return g_gate->inside == 0; });
    }
    timespec until{};
    ::clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += std::chrono::duration_cast<std::chrono::seconds>(kDrainLimit).count();
    g_libpq_lock_taken = ::pthread_mutex_timedlock(&g_libpq_lock, &until) == 0;
}

void after_fork_in_parent() {
    if (g_libpq_lock_taken) ::pthread_mutex_unlock(&g_libpq_lock);
    {
        std::lock_guard lock(g_gate->mutex);
        g_gate->forking = false;
    }
    g_gate->changed.notify_all();
}

void after_fork_in_child() {
    ::pthread_mutex_init(&g_libpq_lock, nullptr);
    new (g_gate) Gate();
}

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
    std::unique_lock lock(g_gate->mutex);
    g_gate->changed.wait(lock, [] { return !g_gate->forking; });
    ++g_gate->inside;
}

ForkGate::~ForkGate() {
    if (--t_depth > 0) return;
    std::unique_lock lock(g_gate->mutex);
    // A child's rebuilt gate does not count the calls its parent had inside.
    if (g_gate->inside == 0) return;
    if (--g_gate->inside == 0 && g_gate->forking) {
        lock.unlock();
        g_gate->changed.notify_all();
    }
}

}  // namespace kelto::pg
