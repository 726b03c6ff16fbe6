#include "pg/connect_backoff.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace kelto::pg {
namespace {

constexpr std::uint64_t kFirstStepNanos = 50'000'000;  // 50 ms
constexpr std::uint64_t kLastStepNanos = 1'000'000'000;  // 1 s

}  // namespace

Duration connect_backoff_delay(std::uint32_t failures, double jitter) noexcept {
    std::uint64_t step = kFirstStepNanos;
    for (std::uint32_t i = 1; i < failures && step < kLastStepNanos; ++i) step *= 2;
    step = std::min(step, kLastStepNanos);
    // Jittered so that the processes an outage failed together do not all
    // come back in the same instant.
    const double scale = 0.5 + 0.5 * std::clamp(jitter, 0.0, 1.0);
    return Duration::nanos(static_cast<std::uint64_t>(static_cast<double>(step) * scale));
}

ConnectBackoff::ConnectBackoff(std::uint64_t seed, std::uint32_t most_out) noexcept
    : most_out_(std::clamp<std::uint32_t>(most_out, 1, kMostOut)), rng_(seed) {}

ConnectBackoff::Clock::time_point ConnectBackoff::step_from(Clock::time_point from) noexcept {
    const double jitter = static_cast<double>(rng_() - rng_.min()) / static_cast<double>(rng_.max() - rng_.min());
    const auto steps = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(std::uint64_t{failures_} + out_, std::numeric_limits<std::uint32_t>::max()));
    return from + std::chrono::duration_cast<Clock::duration>(connect_backoff_delay(steps, jitter).to_chrono());
}

std::optional<ConnectBackoff::Attempt> ConnectBackoff::may_try(Clock::time_point now) noexcept {
    if (failures_ == 0) return Attempt{Attempt::Kind::free, successes_};
    if (out_ >= most_out_ || now < retry_at_) return std::nullopt;
    ++out_;
    // Booked now, not when this one ends: should it hang, the next still
    // goes a step later, the longer for this one being out.
    retry_at_ = step_from(now);
    return Attempt{Attempt::Kind::probe, successes_};
}

void ConnectBackoff::succeeded(const Attempt&) noexcept {
    ++successes_;
    failures_ = 0;
    out_ = 0;  // those still out belong to the spell this success ended
    retry_at_ = {};
    last_failure_.reset();
}

void ConnectBackoff::failed(const Attempt& attempt, Clock::time_point now, DbFailure failure) {
    // Let out before the last success (a connect that hung through the
    // outage): the server has taken a connection since.
    if (attempt.successes != successes_) return;
    last_failure_ = std::move(failure);
    if (attempt.kind == Attempt::Kind::free && failures_ != 0) return;  // the crowd's failure is already counted
    if (attempt.kind == Attempt::Kind::probe) --out_;
    ++failures_;
    // A step from the failure too: a server slow to refuse (or an attempt
    // that ended at its connect timeout) is not tried again at once.
    retry_at_ = std::max(retry_at_, step_from(now));
}

void ConnectBackoff::abandoned(const Attempt& attempt) noexcept {
    if (attempt.kind == Attempt::Kind::probe && attempt.successes == successes_) --out_;
}

}  // namespace kelto::pg
