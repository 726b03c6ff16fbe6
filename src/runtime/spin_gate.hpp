// When a runtime worker may busy-wait instead of sleeping.
//
// A worker that sends a statement and then sleeps in the reactor must be
// woken when the reply comes, tens of microseconds later; on a quiet machine
// that wake-up costs more than the round trip itself. Polling for the reply
// for a bounded while keeps the worker awake instead, but it is worth it
// only when nothing else needs that worker or those cores: one wait in
// flight in the whole process, and no call queued for the worker that
// starts calls (it may be the one spinning). Anything else and waits go
// back to the reactor, so a busy process never spins; nor does a thread
// on a crowded machine (SpinPolicy).
#pragma once

#include <sys/resource.h>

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

    // Whether no wait is in flight and no call is queued: what a worker does
    // next then holds up nothing else of the process's.
    bool idle() const noexcept {
        return waiting_.load(std::memory_order_relaxed) == 0 && queued_.load(std::memory_order_relaxed) == 0;
    }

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

// Whether a thread's busy-waits pay off now. A poll keeps a thread awake for
// an event it would otherwise be woken for; that pays while the thread has a
// core to itself. On a machine whose cores are all wanted, the scheduler
// keeps taking the polling thread's core away (thousands of times a second,
// against a few dozen on a quiet machine), and the poll burns the share of
// the core the thread would rather sleep through and be woken early for
// (64 PostgreSQL gets in flight beside ten busy processes: 83–87k/s with the
// worker's poll, 104–106k/s without). So a thread that was preempted more
// than a few times in a window stops polling for a while, then tries again.
class SpinPolicy {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr auto kWindow = std::chrono::milliseconds(10);
    static constexpr auto kBackOff = std::chrono::milliseconds(100);
    static constexpr long kMaxPreemptions = 5;  // in one window

    // Whether the thread may poll at `now`. `preemptions` gives the thread's
    // count of involuntary context switches so far; it is asked once per
    // window, not on every call.
    template <class Count>
    bool allowed(Clock::time_point now, Count&& preemptions) noexcept {
        if (now < next_look_) return allowed_;
        const long count = preemptions();
        const bool crowded = allowed_ && seen_ >= 0 && count - seen_ > kMaxPreemptions;
        seen_ = count;
        allowed_ = !crowded;
        next_look_ = now + (crowded ? kBackOff : kWindow);
        return allowed_;
    }

private:
    Clock::time_point next_look_{};
    long seen_ = -1;  // the count at the last look; none yet
    bool allowed_ = true;
};

// The calling thread's involuntary context switches so far (0 where the
// system does not count them per thread).
inline long preemptions_of_this_thread() noexcept {
#ifdef RUSAGE_THREAD
    rusage usage{};
    if (::getrusage(RUSAGE_THREAD, &usage) == 0) return usage.ru_nivcsw;
#endif
    return 0;
}

// Whether the calling thread may busy-wait now (its own SpinPolicy).
inline bool this_thread_may_spin(SpinPolicy::Clock::time_point now) noexcept {
    thread_local SpinPolicy policy;
    return policy.allowed(now, preemptions_of_this_thread);
}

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
