// When a runtime worker may busy-wait instead of sleeping.
//
// A worker that sends a statement and then sleeps in the reactor must be
// woken when the reply comes, tens of microseconds later; on a quiet machine
// that wake-up costs more than the round trip itself. Polling for the reply
// for a bounded while keeps the worker awake instead, but it is worth it
// only when nothing else needs that worker or those cores: one wait in
// flight in the whole process, and no call queued for the worker that
// starts calls (it may be the one spinning). Anything else and waits go
// back to the reactor, so a busy process never spins.
#pragma once

#include <atomic>
#include <chrono>

namespace kelto {

class SpinGate {
public:
    // Counts one wait in flight while alive.
    class Waiting {
    public:
        explicit Waiting(SpinGate& gate) noexcept : gate_(&gate) {
            gate_->waiting_.fetch_add(1, std::memory_order_relaxed);
        }
        ~Waiting() { gate_->waiting_.fetch_sub(1, std::memory_order_relaxed); }
        Waiting(const Waiting&) = delete;
        Waiting& operator=(const Waiting&) = delete;

        // Whether this wait may keep spinning now; checked again on every
        // round of a spin, so a call queued meanwhile ends it.
        bool may_spin() const noexcept {
            return gate_->waiting_.load(std::memory_order_relaxed) == 1 &&
                   gate_->queued_.load(std::memory_order_relaxed) == 0;
        }

    private:
        SpinGate* gate_;
    };

    // The process's gate (in a child of fork(), reset by the fork handler:
    // the parent's waits do not exist there).
    static SpinGate& process() noexcept;

    // A call was queued for the runtime / taken off its queue.
    void queued() noexcept { queued_.fetch_add(1, std::memory_order_relaxed); }
    void taken() noexcept { queued_.fetch_sub(1, std::memory_order_relaxed); }

    void reset() noexcept {
        waiting_.store(0, std::memory_order_relaxed);
        queued_.store(0, std::memory_order_relaxed);
    }

private:
    std::atomic<long> waiting_{0};
    std::atomic<long> queued_{0};
};

// A pause between two looks at what a spin waits for: eases the core for its
// sibling hyperthread without giving the thread up.
inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

}  // namespace kelto
