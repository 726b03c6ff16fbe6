#include "lib/python/call_start.hpp"

#include <asio/post.hpp>

#include <mutex>
#include <vector>

#include "lib/python/entry.hpp"
#include "runtime/per_process.hpp"
#include "runtime/runtime.hpp"
#include "runtime/spin_gate.hpp"

namespace kelto::py::detail {
namespace {

struct StartQueue {
    std::mutex mutex;
    std::vector<std::unique_ptr<Start>> starts;  // calls not yet handed to the runtime
    bool starting = false;  // a worker owns the queue: it will take what is pushed
    const std::uint64_t generation = fork_generation();
};

// A child of fork() has its own: the parent's queue belongs to threads the
// child does not have.
StartQueue& queue() { return per_process<StartQueue>(); }

// On a runtime worker: starts every queued call. Operations that never wait
// run to completion right here. The worker polls a little before it sleeps
// (Runtime), so a loop that awaits one call at a time finds it awake for the
// next.
void run_starts() {
    thread_entry("run starts", [] {
        StartQueue& q = queue();
        for (;;) {
            std::vector<std::unique_ptr<Start>> batch;
            {
                std::lock_guard lock(q.mutex);
                if (q.starts.empty()) {
                    q.starting = false;
                    return;
                }
                batch.swap(q.starts);
            }
            // A start still waiting in the batch keeps the one running from
            // spinning on its reply (SpinGate).
            for (auto& start : batch) {
                SpinGate::process().taken();
                start->run();
            }
            batch.clear();
        }
    });
}

}  // namespace

void submit_start(std::unique_ptr<Start> start) {
    StartQueue& q = queue();
    SpinGate::process().queued();
    {
        std::lock_guard lock(q.mutex);
        q.starts.push_back(std::move(start));
        if (q.starting) return;
        q.starting = true;
    }
    asio::post(Runtime::shared().executor(), &run_starts);
}

}  // namespace kelto::py::detail
