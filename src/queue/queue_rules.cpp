/*
 * Holds the checks and arithmetic every queue shares: validation of names, payloads, options,
 * visibility and retry_in, the cap on waits, the outcome and delay of a failed delivery, and the
 * standard error values. Each validator returns nullopt on success, or the first Error found, in a
 * fixed order.
 */
#include "queue/queue_rules.hpp"

#include <limits>

#include "queue/backoff.hpp"

namespace kelto::queue {
namespace {

bool allowed_name_byte(char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-';
}

std::string seconds_text(Duration d) { return std::to_string(d.secs()) + "s"; }

}  // namespace

bool is_dlq_name(std::string_view name) noexcept { return name.size() >= kDlqSuffix.size() && name.ends_with(kDlqSuffix); }

std::optional<Error> validate_queue_name(std::string_view name, bool allow_dlq) {
    if (name.empty()) return Error::invalid("queue name must not be empty");
    // A dead-letter queue is its base queue's name plus ".dlq": only the base counts.
    const std::size_t counted = allow_dlq && is_dlq_name(name) ? name.size() - kDlqSuffix.size() : name.size();
    // Only the base is compared, but the message reports the full length, suffix included.
    if (counted > kMaxQueueNameBytes)
        return Error::invalid("queue name is " + std::to_string(name.size()) + " bytes; max is " +
                              std::to_string(kMaxQueueNameBytes));
    // Every byte of a multi-byte character falls outside the set, so a byte check judges whole characters.
    for (char c : name)
        if (!allowed_name_byte(c)) return Error::invalid("queue name may only contain [A-Za-z0-9_.-]");
    // Runs after the byte scan, so a bad byte is reported first; with allow_dlq, ".dlq" alone
    // passes with a counted size of 0.
    if (!allow_dlq && is_dlq_name(name))
        return Error::invalid("queue name must not end in '.dlq' (reserved for dead-letter queues)");
    return std::nullopt;
}

std::optional<Error> check_payload(std::string_view payload) {
    // The bound is inclusive: exactly kMaxPayloadBytes passes.
    if (payload.size() <= kMaxPayloadBytes) return std::nullopt;
    return Error::limit("payload is " + std::to_string(payload.size()) + " bytes; max is " +
                        std::to_string(kMaxPayloadBytes));
}

std::optional<Error> validate_enqueue_options(const EnqueueOptions& options) {
    if (options.delay > kMaxDelay) return Error::invalid("delay exceeds the maximum of " + seconds_text(kMaxDelay));
    if (options.max_attempts == 0 || options.max_attempts > kMaxAttempts)
        return Error::invalid("max_attempts must be in 1..=" + std::to_string(kMaxAttempts));
    // An empty dedup id is allowed; only its size() in bytes is limited.
    if (options.dedup_id && options.dedup_id->size() > kMaxDedupIdBytes)
        return Error::limit("dedup_id is " + std::to_string(options.dedup_id->size()) + " chars; max is " +
                            std::to_string(kMaxDedupIdBytes));
    return std::nullopt;
}

std::optional<Error> check_visibility(Duration visibility) {
    if (!visibility.is_zero() && visibility <= kMaxVisibility) return std::nullopt;
    return Error::invalid("visibility_timeout must be in (0, " + seconds_text(kMaxVisibility) + "]");
}

std::optional<Error> check_retry_in(const std::optional<Duration>& retry_in) {
    if (!retry_in || *retry_in <= kMaxRetryIn) return std::nullopt;
    return Error::invalid("retry_in exceeds the maximum of " + seconds_text(kMaxRetryIn));
}

Duration shorten_wait(Duration wait) noexcept { return wait > kMaxWait ? kMaxWait : wait; }

FailedDelivery failed_delivery(std::uint32_t attempts, std::uint32_t max_attempts, bool in_dlq) noexcept {
    // n counts failed deliveries after this one and stays at the uint32 maximum instead of
    // wrapping to 0. Example, max 5: attempts 2 gives n 3, so Retry with 3; attempts 4 gives n 5,
    // so DeadLetter with a reset count of 0, or Dead with 5 when already in a dead-letter queue.
    const std::uint32_t n = attempts == std::numeric_limits<std::uint32_t>::max() ? attempts : attempts + 1;
    if (n < max_attempts) return {FailedDelivery::Outcome::Retry, n};
    if (in_dlq) return {FailedDelivery::Outcome::Dead, n};
    return {FailedDelivery::Outcome::DeadLetter, 0};
}

Duration retry_delay(const std::optional<Duration>& retry_in, std::uint32_t n, const JobId& id) noexcept {
    if (retry_in) return *retry_in;
    // Without a caller override, the backoff for attempt n is seeded from the job id's bytes.
    return backoff_delay(kQueueBackoff, n, backoff_seed(id.bytes));
}

Error lease_lost() { return Error::precondition("lease lost: another worker owns this job"); }
Error id_in_another_queue() { return Error::precondition("requested job id already exists for another queue"); }
// Backend rather than Precondition: the clash comes from a freshly made id, not one the caller
// gave.
Error generated_id_collided() { return Error::backend("generated job id collided"); }

}  // namespace kelto::queue
