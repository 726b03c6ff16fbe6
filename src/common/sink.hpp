// Where an operation's outcome goes when nobody awaits it: the operation
// hands it over from whichever thread has it, instead of resuming a
// coroutine of the caller's (and waking the thread that would run it).
#pragma once

#include <asio/awaitable.hpp>

#include <memory>
#include <utility>

#include "common/error.hpp"

namespace kelto {

template <class T>
class Sink {
public:
    virtual ~Sink() = default;
    // Called at most once, from any thread. A sink destroyed without it
    // was abandoned (its work never ran, or unwound); each kind of sink
    // decides what that means for its caller.
    virtual void deliver(Result<T> outcome) = 0;
    // False once the outcome's caller has turned it down (cancelled its
    // call): the outcome is then dropped on arrival, and what serves only
    // the caller (recording the outcome) may be skipped. Any thread; cheap.
    virtual bool wanted() const noexcept { return true; }
};

template <class T>
using SinkPtr = std::unique_ptr<Sink<T>>;

// The awaitable road to a sink: awaits `op`, hands on its outcome.
template <class T>
asio::awaitable<void> deliver_after(asio::awaitable<Result<T>> op, SinkPtr<T> sink) {
    Result<T> outcome = co_await std::move(op);
    sink->deliver(std::move(outcome));
}

}  // namespace kelto
