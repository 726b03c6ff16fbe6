// The way back: a finished call's node to its future. The node goes to its
// loop's channel (loop_channel.hpp), whose reader completes the future on
// the loop's own thread. Where a loop cannot watch a descriptor, or was
// closed meanwhile, one drain on the blocking pool takes the interpreter
// lock once per batch and hands each loop its share with one
// call_soon_threadsafe. Runtime workers never wait for the interpreter lock.
#pragma once

#include <memory>

#include "lib/python/completion.hpp"

namespace kelto::py {

// Calls started and not yet delivered (tests, exit).
long long calls_in_flight() noexcept;

namespace detail {

// Queues a finished outcome for its loop. Any thread; never blocks on the
// interpreter lock.
void submit(std::unique_ptr<Completion> node);
// The road of outcomes whose loop has no channel (or a closed one).
void submit_fallback(std::unique_ptr<Completion> node);

void count_started() noexcept;
void count_delivered(long long n) noexcept;

// Whether the interpreter is exiting: calls are refused and outcomes are
// dropped, not delivered. Set once, by begin_exit.
bool exiting() noexcept;
void begin_exit() noexcept;

}  // namespace detail
}  // namespace kelto::py
