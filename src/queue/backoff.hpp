// The retry delay a job waits after a failed delivery: exponential in the
// delivery number, capped, and scaled by a jitter factor fixed per job, so both
// queue implementations give the same job the same delays.
#pragma once

#include <cstdint>
#include <span>

#include "common/duration.hpp"

namespace kelto {

struct Backoff {
    Duration base;
    Duration cap;

    constexpr bool operator==(const Backoff&) const noexcept = default;
};

// The only policy the queues use; callers cannot change it.
inline constexpr Backoff kQueueBackoff{Duration::seconds(1), Duration::seconds(300)};

// Delay before delivery `n + 1` after the n-th failed delivery (n counts from 1;
// 0 is treated as 1). The result is whole milliseconds, at most 1.25 x 12 h.
// Pure and total: never fails, any extreme base/cap saturates instead of wrapping.
// Thread-safe.
Duration backoff_delay(Backoff policy, std::uint32_t n, std::uint64_t seed) noexcept;

// The jitter factor in [0.75, 1.25) that a seed gives, the same at every nack of a job.
// Never fails; thread-safe.
double backoff_jitter_factor(std::uint64_t seed) noexcept;

// The seed of a job: the first 8 bytes of its 16-byte id, little-endian.
// Never fails; thread-safe.
std::uint64_t backoff_seed(std::span<const std::uint8_t, 16> job_id) noexcept;

}  // namespace kelto
