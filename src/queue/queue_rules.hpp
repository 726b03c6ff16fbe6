// The limits, checks and state rules every queue obeys, shared so the memory
// and PostgreSQL queues check, word and decide things identically.
// Pure functions; callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/duration.hpp"
#include "common/error.hpp"
#include "queue/queue.hpp"

namespace kelto::queue {

inline constexpr std::size_t kMaxQueueNameBytes = 256;
inline constexpr std::size_t kMaxPayloadBytes = 262'144;
inline constexpr Duration kMaxDelay = Duration::seconds(900);
inline constexpr std::uint32_t kMaxAttempts = 1000;
inline constexpr std::size_t kMaxDedupIdBytes = 128;
inline constexpr Duration kMaxVisibility = Duration::seconds(43'200);
inline constexpr Duration kMaxRetryIn = Duration::seconds(43'200);
inline constexpr Duration kMaxWait = Duration::seconds(20);
inline constexpr Duration kPollInterval = Duration::millis(200);
inline constexpr std::uint32_t kDefaultMaxAttempts = 5;
inline constexpr std::string_view kDlqSuffix = ".dlq";

// Whether a (stored or caller's) queue name is a dead-letter queue's: at least
// 4 bytes, ending in ".dlq".
bool is_dlq_name(std::string_view name) noexcept;

// Invalid, in this order: empty; too long; a character outside
// [A-Za-z0-9_.-]; and, unless allow_dlq, a ".dlq" ending. With allow_dlq, a
// ".dlq" name whose base is within 256 bytes is accepted, so the dead letters
// of a 256-byte queue can still be read and counted.
std::optional<Error> validate_queue_name(std::string_view name, bool allow_dlq);
// Limit "payload is N bytes; max is 262144".
std::optional<Error> check_payload(std::string_view payload);
// In this order: delay above 900 s (Invalid); max_attempts outside 1..1000
// (Invalid); dedup_id above 128 bytes (Limit).
std::optional<Error> validate_enqueue_options(const EnqueueOptions& options);
// Invalid "visibility_timeout must be in (0, 43200s]".
std::optional<Error> check_visibility(Duration visibility);
// Invalid "retry_in exceeds the maximum of 43200s".
std::optional<Error> check_retry_in(const std::optional<Duration>& retry_in);

// The wait a dequeue actually polls for: at most 20 s.
Duration shorten_wait(Duration wait) noexcept;

// What a failed delivery (nack or lease expiry) does to a job.
struct FailedDelivery {
    enum class Outcome : std::uint8_t {
        Retry,       // available again in the same queue, attempts = n
        DeadLetter,  // moved to "<queue>.dlq", available at once, attempts = 0
        Dead,        // spent inside a dead-letter queue: stays dead, attempts = n
    };
    Outcome outcome;
    std::uint32_t attempts;  // the job's stored attempts afterwards
};
// n = attempts + 1 (saturating); n below max_attempts retries, else the job is
// dead-lettered, or dead when `in_dlq`.
FailedDelivery failed_delivery(std::uint32_t attempts, std::uint32_t max_attempts, bool in_dlq) noexcept;

// The delay before a nacked job is due again: `retry_in` when given, else the
// queue's backoff for delivery number n, seeded by the job id.
Duration retry_delay(const std::optional<Duration>& retry_in, std::uint32_t n, const JobId& id) noexcept;

// The failures worded once for both queues.
Error lease_lost();             // Precondition "lease lost: another worker owns this job"
Error id_in_another_queue();    // Precondition "requested job id already exists for another queue"
Error generated_id_collided();  // Backend "generated job id collided" (not retryable)

}  // namespace kelto::queue
