#include "ratelimit/postgres_rate_limiter.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "common/keys.hpp"
#include "obs/observe.hpp"
#include "pg/pool.hpp"
#include "pg/row_reader.hpp"

namespace kelto {
namespace {

constexpr obs::Observer kObserver("keltolib::ratelimit::postgres", Primitive::Ratelimit);

// One stretch of the table in key order after the cursor ($2, $3): its idle
// rows are deleted, but those another transaction holds (a check: so not
// idle), and the stretch's last key comes back as the next cursor (none
// once the table's end is reached). Its own statement and transaction: the
// rows it deletes are locked for that statement only, so no check waits on
// the purge for longer, and the walk reads every row once, however many it
// deletes (a scan from the table's start each time would read the dead rows
// of the batches before it again).
constexpr const char* kPurgeIdle =
    "WITH stretch AS MATERIALIZED (SELECT bucket, subject FROM kelto_ratelimit WHERE (bucket, subject) > ($2, $3) "
    "ORDER BY bucket, subject LIMIT $4), "
    "idle AS (SELECT t.bucket, t.subject FROM stretch JOIN kelto_ratelimit AS t USING (bucket, subject) "
    "WHERE t.updated_at <= now() - make_interval(secs => $1) FOR UPDATE OF t SKIP LOCKED), "
    "gone AS (DELETE FROM kelto_ratelimit AS r USING idle WHERE r.bucket = idle.bucket "
    "AND r.subject = idle.subject RETURNING 1) "
    "SELECT s.bucket, s.subject, (SELECT count(*) FROM gone) FROM (SELECT bucket, subject FROM stretch "
    "ORDER BY bucket DESC, subject DESC LIMIT 1) AS s";

}  // namespace

PostgresRateLimiter::PostgresRateLimiter(std::string ns, std::shared_ptr<pg::Pool> pool, bool fail_open,
                                         Duration held_wait)
    : ns_(std::move(ns)), pool_(pool), checks_(std::move(pool), held_wait), fail_open_(fail_open) {}

asio::awaitable<Status> PostgresRateLimiter::maintain() {
    // Every bucket holds at least one character: ('', '') lies before every row.
    std::string bucket, subject;
    for (;;) {
        std::optional<std::pair<std::string, std::string>> next;
        auto read = pg::Columns<std::string, std::string, std::int64_t>::each(
            co_await pool_->query(kPurgeIdle, pg::params(kIdlePurgeSecs, std::move(bucket), std::move(subject),
                                                         pg::Param::int64(kPurgeBatch))),
            [&](std::string b, std::string s, std::int64_t) { next.emplace(std::move(b), std::move(s)); });
        if (!read) co_return std::move(read).error();
        if (!next) co_return ok();
        bucket = std::move(next->first);
        subject = std::move(next->second);
    }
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
