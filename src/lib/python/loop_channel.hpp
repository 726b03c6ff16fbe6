// Completions delivered on the caller's own loop thread. Each event loop
// that makes calls gets one channel: an eventfd registered once with
// loop.add_reader. A finished operation queues its outcome on the channel
// and writes the eventfd only when the queue was empty; the loop, woken by
// its selector, runs the channel's reader, which builds the Python objects
// and completes the futures right there. No other thread takes the
// interpreter lock for a completion, and a burst of completions costs one
// wake-up of the loop. Inline calls (spawn_inline) are queued the same way,
// unrun: the reader runs them first, on the loop's thread.
//
// The channel lives as long as the loop's selector holds its reader: closing
// the loop drops it, and outcomes that arrive after that take the fallback
// road (printed as a closed loop's are).
#pragma once

#include <Python.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace kelto::py {

class Completion;

class LoopChannel {
public:
    ~LoopChannel();
    LoopChannel(const LoopChannel&) = delete;
    LoopChannel& operator=(const LoopChannel&) = delete;

    // The channel of the running loop `loop` (borrowed), made and registered
    // on first use from this thread. Null without an exception when the loop
    // cannot watch a file descriptor (the caller falls back to
    // call_soon_threadsafe); null with an exception set on other failures.
    // Needs the interpreter lock; call on the loop's thread.
    static std::shared_ptr<LoopChannel> for_loop(PyObject* loop);

    // Queues a finished outcome for the loop. False when the channel is
    // closed: the caller keeps the node. Any thread; never takes the
    // interpreter lock.
    bool push(Completion* node);
    // Whether the loop dropped the channel: it refuses outcomes from now on.
    bool is_closed() const noexcept;

private:
    LoopChannel() = default;
    static PyObject* on_readable(PyObject* capsule, PyObject*);
    static void on_capsule_freed(PyObject* capsule);
    // On the loop's thread: runs the queued inline calls, then completes
    // every queued outcome.
    void deliver();
    // The loop dropped the reader: refuse later outcomes, hand queued ones back.
    void close();

    int efd_ = -1;
    std::mutex mutex_;
    std::vector<Completion*> queue_;
    bool signalled_ = false;
    // Set under the mutex; read without it by for_loop, on every call.
    std::atomic<bool> closed_{false};
};

}  // namespace kelto::py
