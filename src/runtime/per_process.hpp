// Process-wide state that survives fork(): one T per process, made on first
// use and never destroyed (runtime threads may use it until exit). A child
// of fork() gets a fresh T and leaves its copy of the parent's alone: its
// locks may be held by parent threads the child does not have.
#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/runtime.hpp"

namespace kelto {

// T has a member `const std::uint64_t generation = fork_generation();`.
// Thread-safe; never blocks.
template <class T>
T& per_process() {
    static std::atomic<T*> current{new T()};
    T* s = current.load(std::memory_order_acquire);
    if (s->generation != fork_generation()) {
        auto* fresh = new T();
        if (current.compare_exchange_strong(s, fresh, std::memory_order_acq_rel)) return *fresh;
        delete fresh;
    }
    return *s;
}

}  // namespace kelto
