// The caller's side of a call, on its loop's thread with the interpreter
// lock: the running loop, the future the call returns, the loop's channel.
// Every road starts here; a call is refused once the interpreter exits.
#pragma once

#include <memory>

#include "lib/python/completion.hpp"

namespace kelto::py::detail {

// Finds the running loop, creates the future, builds the runtime on first
// use and finds the loop's channel (null where the loop cannot take one).
// False with a Python exception set.
bool prepare_unhooked(Completion& node);

// The same for a call run inline on its loop's thread: 1 when prepared; 0
// (nothing set, no exception) when the loop has no channel; -1 with a
// Python exception set.
int prepare_here(Completion& node);

// Queues a call prepared by prepare_here on its channel; false when the
// channel refused it (the node stays the caller's).
bool push_here(std::unique_ptr<Completion>& node);

}  // namespace kelto::py::detail
