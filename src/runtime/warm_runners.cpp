#include "runtime/warm_runners.hpp"

#include <asio/post.hpp>

#include <algorithm>
#include <utility>

#include "runtime/runtime.hpp"

namespace kelto {

WarmRunners::WarmRunners(asio::thread_pool& pool, std::chrono::milliseconds linger, std::size_t max_idle)
    : pool_(pool), linger_(linger), max_idle_(max_idle), generation_(fork_generation()) {}

std::shared_ptr<WarmRunners> WarmRunners::create(asio::thread_pool& pool, std::chrono::milliseconds linger,
                                                 std::size_t max_idle) {
    return std::shared_ptr<WarmRunners>(new WarmRunners(pool, linger, max_idle));
}

void WarmRunners::submit(std::unique_ptr<Task> task) {
    if (generation_ == fork_generation()) {
        std::lock_guard lock(mutex_);
        if (!idle_.empty()) {
            Idle* runner = idle_.back();
            idle_.pop_back();
            runner->task = std::move(task);
            // Under the lock: the runner cannot time out and leave (ending
            // the Idle on its stack) before it is told.
            runner->wake.notify_one();
            return;
        }
    }
    asio::post(pool_, [self = shared_from_this(), task = std::move(task)]() mutable { self->serve(std::move(task)); });
}

void WarmRunners::serve(std::unique_ptr<Task> task) {
    Idle me;
    while (task) {
        task->run();
        bool waiting = false;
        {
            std::lock_guard lock(mutex_);
            if (!closed_ && idle_.size() < max_idle_) {
                try {
                    idle_.push_back(&me);
                    waiting = true;
                } catch (...) {
                    // no room to wait in: give the thread back
                }
            }
        }
        task->finish();
        task.reset();  // what the task holds goes now, not when the next one comes
        if (!waiting) return;
        std::unique_lock lock(mutex_);
        me.wake.wait_for(lock, linger_, [&] { return me.task != nullptr || closed_; });
        task = std::move(me.task);
        if (!task) std::erase(idle_, &me);  // timed out or closed: leave
    }
}

void WarmRunners::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (Idle* runner : idle_) runner->wake.notify_one();
}

std::size_t WarmRunners::idle() const {
    std::lock_guard lock(mutex_);
    return idle_.size();
}

}  // namespace kelto
