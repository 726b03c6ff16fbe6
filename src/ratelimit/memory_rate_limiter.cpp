#include "ratelimit/memory_rate_limiter.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "common/keys.hpp"
#include "ratelimit/pair_id.hpp"
#include "ratelimit/token_bucket.hpp"

namespace kelto {
namespace {

MemoryRateLimiter::Instant steady_now() { return std::chrono::steady_clock::now(); }

double seconds_between(MemoryRateLimiter::Instant from, MemoryRateLimiter::Instant to) {
    if (to <= from) return 0.0;
    return std::chrono::duration<double>(to - from).count();
}

}  // namespace

MemoryRateLimiter::MemoryRateLimiter(std::string ns, bool fail_open)
    : MemoryRateLimiter(std::move(ns), fail_open, steady_now) {}

MemoryRateLimiter::MemoryRateLimiter(std::string ns, bool fail_open, Clock clock)
    : ns_(std::move(ns)), clock_(std::move(clock)), epoch_(clock_()), fail_open_(fail_open) {}

std::size_t MemoryRateLimiter::bucket_count() const {
    std::lock_guard lock(mutex_);
    return buckets_.size();
}

asio::awaitable<Result<Decision>> MemoryRateLimiter::check(std::string bucket, std::string key, Limit limit,
                                                           FailOpen /*fail_open*/) {
    co_return check_now(bucket, key, limit);
}

Result<Decision> MemoryRateLimiter::check_now(std::string_view bucket, std::string_view key, const Limit& limit) {
    if (auto st = validate_check_arguments(bucket, key, limit); !st) return std::move(st).error();
    std::string stored = pair_id(namespaced_key(ns_, bucket), key);
    const Instant read = clock_();

    std::lock_guard lock(mutex_);
    auto [it, fresh] = buckets_.try_emplace(std::move(stored), BucketState{std::nullopt, std::nullopt, read});
    BucketState& state = it->second;
    // The clock is read before the lock, so a check may get here after one
    // that read a later time. Steps never run backwards: going back would
    // refill the bucket twice over the same stretch, or let a stale window
    // erase the counts of the one that follows it.
    const Instant now = std::max(read, state.last);
    Decision decision;
    if (limit.algo == RateLimitAlgo::TokenBucket) {
        auto out = token_bucket_step(state.tokens, limit, fresh ? 0.0 : seconds_between(state.last, now));
        state.tokens = out.tokens;
        decision = out.decision;
    } else {
        auto out = sliding_window_step(state.window, limit, seconds_between(epoch_, now));
        state.window = out.state;
        decision = out.decision;
    }
    state.last = now;
    return decision;
}

asio::awaitable<Status> MemoryRateLimiter::maintain() {
    const Instant now = clock_();
    sweep_in_slices(mutex_, slices_, buckets_, [&](const auto& entry) {
        const Instant last = entry.second.last;
        return last < now && now - last >= kIdlePurge;
    });
    co_return ok();
}

}  // namespace kelto
