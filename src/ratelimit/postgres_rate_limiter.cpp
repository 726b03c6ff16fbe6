#include "ratelimit/postgres_rate_limiter.hpp"

#include <cstdint>
#include <utility>

#include "common/db_error.hpp"
#include "common/keys.hpp"
#include "obs/observe.hpp"
#include "pg/pool.hpp"

// GCC 12 pairs Asio's class-specific coroutine-frame delete with the global
// operator new it forwards to once both are inlined, and warns wrongly.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kelto {
namespace {

constexpr obs::Observer kObserver("keltolib::ratelimit::postgres", Primitive::Ratelimit);

// The span's fields; what a check learns later (allowed, remaining, ...) stays empty.
const obs::Field kCheckFields[] = {
    {"ratelimit.bucket"},           {"ratelimit.key_hash"},  {"ratelimit.algo"},
    {"ratelimit.limit"},            {"ratelimit.allowed"},   {"ratelimit.remaining"},
    {"ratelimit.reset_after_secs"}, {"ratelimit.retry_after_secs"}, {"ratelimit.fail_open"},
    {"ratelimit.outcome"},
};

constexpr const char* kPurgeIdle = "DELETE FROM kelto_ratelimit WHERE updated_at <= now() - make_interval(secs => $1)";

}  // namespace

PostgresRateLimiter::PostgresRateLimiter(std::string ns, std::shared_ptr<pg::Pool> pool, bool fail_open)
    : ns_(std::move(ns)), pool_(pool), checks_(std::move(pool)), fail_open_(fail_open) {}

asio::awaitable<Status> PostgresRateLimiter::maintain() {
    auto done = co_await pool_->query(kPurgeIdle, kIdlePurgeSecs);
    if (!done) co_return map_db_error(std::move(done).error());
    co_return ok();
}

asio::awaitable<Result<Decision>> PostgresRateLimiter::check(std::string bucket, std::string key, Limit limit,
                                                             FailOpen fail_open) {
    obs::Span span = kObserver.declare("check", kCheckFields);
    if (span.enabled()) {  // values only when someone listens: no copies on the hot path otherwise
        span.record("ratelimit.bucket", bucket);
        span.record("ratelimit.key_hash", short_hash(key));
        span.record("ratelimit.algo", std::string(rate_limit_algo_name(limit.algo)));
        span.record("ratelimit.limit", static_cast<std::uint64_t>(limit.max));
    }
    co_return co_await obs::observe_op(std::move(span),
                                       check_unobserved(std::move(bucket), std::move(key), limit, fail_open));
}

asio::awaitable<Result<Decision>> PostgresRateLimiter::check_unobserved(std::string bucket, std::string key,
                                                                        Limit limit, FailOpen fail_open) {
    if (auto st = validate_check_arguments(bucket, key, limit); !st) co_return std::move(st).error();
    const bool open = resolve_fail_open(fail_open, fail_open_);
    auto stepped = co_await checks_.check(namespaced_key(ns_, bucket), std::move(key), limit);
    co_return apply_fail_open(std::move(stepped), limit, open);
}

}  // namespace kelto
