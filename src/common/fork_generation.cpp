#include "common/fork_generation.hpp"

#include <pthread.h>

#include <atomic>

namespace kelto {
namespace {

std::atomic<std::uint64_t> g_fork_generation{0};

void after_fork_in_child() { g_fork_generation.fetch_add(1, std::memory_order_relaxed); }

// Registered at static initialisation of the library, before anything of
// ours can have noted a generation.
const bool g_registered = [] {
    ::pthread_atfork(nullptr, nullptr, &after_fork_in_child);
    return true;
}();

}  // namespace

std::uint64_t fork_generation() noexcept {
    (void)g_registered;
    return g_fork_generation.load(std::memory_order_relaxed);
}

}  // namespace kelto
