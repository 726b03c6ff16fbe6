// The library's one source of randomness: the kernel's (getrandom(2)).
// Tokens, salts, passwords, ids, hash seeds and jitter all draw from it.
// Thread-safe.
#pragma once

#include <cstdint>
#include <span>

#include "common/error.hpp"

namespace kelto {

// Fills `out` with random bytes. Fails with Backend "random source failed:
// ..." (not retryable); only the wait for the kernel's pool, early in boot,
// can be interrupted, and that is retried.
Status fill_random(std::span<unsigned char> out);

// A seed for a hash or a jitter generator: random bits, or (should the
// kernel refuse, which it does not once booted) bits of the clock and the
// stack, which still differ between processes and calls. Never fails.
std::uint64_t random_seed() noexcept;

}  // namespace kelto
