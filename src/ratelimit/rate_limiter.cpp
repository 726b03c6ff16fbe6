/*
 * Forwards a one-unit check to the virtual check, resolving fail-open through the limiter's
 * instance default.
 */
#include "ratelimit/rate_limiter.hpp"

#include <utility>

namespace kelto {

asio::awaitable<Result<Decision>> RateLimiter::check_default(std::string bucket, std::string key, Limit limit) {
    co_return co_await check(std::move(bucket), std::move(key), limit, FailOpen::InstanceDefault);
}

}  // namespace kelto
