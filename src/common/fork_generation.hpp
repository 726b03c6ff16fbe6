// How many fork()s separate this process from the one that loaded the
// library: lets state made in one process (a connection, a thread, a block
// of random bytes drawn ahead) notice that it now sits in a child.
#pragma once

#include <cstdint>

namespace kelto {

// 0 in the process that loaded the library, incremented in each child.
// Never blocks; async-signal-safe to read.
std::uint64_t fork_generation() noexcept;

}  // namespace kelto
