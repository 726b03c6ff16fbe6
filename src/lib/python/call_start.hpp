// A call's first step on the runtime. Calls are handed over in batches: one
// runtime wake-up per burst of calls from a loop, not one per call (waking a
// sleeping worker cost more than the operations themselves).
#pragma once

#include <asio/awaitable.hpp>

#include <memory>
#include <utility>

namespace kelto::py::detail {

class Start {
public:
    virtual ~Start() = default;
    virtual void run() = 0;
};

template <class F>
class StartWith final : public Start {
public:
    explicit StartWith(F f) : f_(std::move(f)) {}
    void run() override { f_(); }

private:
    F f_;
};

// Queues a start for the runtime. Any thread; never blocks on the runtime.
void submit_start(std::unique_ptr<Start> start);

// Queues `f` to run on the runtime, as submit_start.
template <class F>
void start_on_runtime(F f) {
    submit_start(std::make_unique<StartWith<F>>(std::move(f)));
}

// The awaitable thread's "resumed elsewhere" flag. co_spawn posts its
// completion handler when the operation never suspended, to keep it from
// running inside the initiating call; ours does nothing, and that post would
// queue one more runtime handler (a wake-up, where the runtime has a worker
// asleep) for every call that never waits (memory stores). A plain function:
// g++ 12 mishandles a temporary made inside a co_await expression.
inline asio::detail::awaitable_thread_has_context_switched context_switched_flag() noexcept { return {}; }

}  // namespace kelto::py::detail
