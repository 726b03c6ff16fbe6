#include "ratelimit/postgres_rate_limiter.hpp"

#include <cstdint>
#include <utility>

#include "common/keys.hpp"
#include "obs/observe.hpp"
#include "pg/pool.hpp"
#include "pg/row_reader.hpp"

namespace kelto {
namespace {

constexpr obs::Observer kObserver("keltolib::ratelimit::postgres", Primitive::Ratelimit);

// The rows are locked in the order of their keys, as checks lock them, and
// a row a check holds is passed over: it is being checked, so it is not idle,
// and the purge never waits for a check that could wait for it in turn.
constexpr const char* kPurgeIdle =
    "DELETE FROM kelto_ratelimit AS r USING (SELECT bucket, subject FROM kelto_ratelimit "
    "WHERE updated_at <= now() - make_interval(secs => $1) ORDER BY bucket, subject FOR UPDATE SKIP LOCKED) AS idle "
    "WHERE r.bucket = idle.bucket AND r.subject = idle.subject";

}  // namespace

PostgresRateLimiter::PostgresRateLimiter(std::string ns, std::shared_ptr<pg::Pool> pool, bool fail_open)
    : ns_(std::move(ns)), pool_(pool), checks_(std::move(pool)), fail_open_(fail_open) {}

asio::awaitable<Status> PostgresRateLimiter::maintain() {
    co_return pg::done(co_await pool_->query(kPurgeIdle, kIdlePurgeSecs));
}

asio::awaitable<Result<Decision>> PostgresRateLimiter::check(std::string bucket, std::string key, Limit limit,
                                                             FailOpen fail_open) {
    // What a check learns later (allowed, remaining, ...) stays empty.
    const obs::Field fields[] = {{"ratelimit.bucket", obs::text(bucket)},
                                 {"ratelimit.key_hash", obs::hashed(key)},
                                 {"ratelimit.algo", obs::text(rate_limit_algo_name(limit.algo))},
                                 {"ratelimit.limit", obs::FieldValue(static_cast<std::uint64_t>(limit.max))},
                                 obs::Field("ratelimit.allowed"),
                                 obs::Field("ratelimit.remaining"),
                                 obs::Field("ratelimit.reset_after_secs"),
                                 obs::Field("ratelimit.retry_after_secs"),
                                 obs::Field("ratelimit.fail_open"),
                                 obs::Field("ratelimit.outcome")};
    co_return co_await kObserver.run("check", fields, [&](const obs::Span&) {
        return check_unobserved(std::move(bucket), std::move(key), limit, fail_open);
    });
}

asio::awaitable<Result<Decision>> PostgresRateLimiter::check_unobserved(std::string bucket, std::string key,
                                                                        Limit limit, FailOpen fail_open) {
    if (auto st = validate_check_arguments(bucket, key, limit); !st) co_return std::move(st).error();
    const bool open = resolve_fail_open(fail_open, fail_open_);
    auto stepped = co_await checks_.check(namespaced_key(ns_, bucket), std::move(key), limit);
    co_return apply_fail_open(std::move(stepped), limit, open);
}

}  // namespace kelto
