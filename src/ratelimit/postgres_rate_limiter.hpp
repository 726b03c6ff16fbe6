// The rate limiter shared by every process on one database: bucket state lives
// in kelto_ratelimit, one row per (bucket, key) pair, and each check is one
// statement that locks its row, steps on the database clock and writes back
// (postgres_run.hpp); concurrent checks of one pair share one statement
// (check_combiner.hpp).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/duration.hpp"
#include "ratelimit/check_combiner.hpp"
#include "ratelimit/rate_limiter.hpp"

namespace kelto {
namespace pg {
class Pool;
}

// Concurrent checks of one pair, from any number of processes, serialise on
// the row lock, held for one statement; other pairs do not wait for each
// other. Within this limiter the checks of one pair take one pooled
// connection at a time, all of them together, and all checks together at
// most two; a check whose row is held waits in process, holding none. Thread-safe; observed (span
// kelto.ratelimit.check and record_op, a fail-open answer counting as "ok").
class PostgresRateLimiter final : public RateLimiter {
public:
    // Idle time after which maintain deletes a pair's row.
    static constexpr double kIdlePurgeSecs = 86'400.0;

    // How long a check waits by default for a row another transaction
    // holds: the default lock_timeout.
    static constexpr Duration kDefaultHeldWait = Duration::seconds(5);
    // Rows one purge statement deletes at most, each statement its own
    // transaction: a check finding its row among them waits for one such
    // statement at most.
    static constexpr std::int64_t kPurgeBatch = 1000;

    // Built without I/O; never fails. `held_wait` bounds a check's wait for
    // a row another transaction holds (zero: no bound); the client gives it
    // the pool's lock_timeout.
    PostgresRateLimiter(std::string ns, std::shared_ptr<pg::Pool> pool, bool fail_open,
                        Duration held_wait = kDefaultHeldWait);

    std::string_view provider() const noexcept override { return "postgres"; }
    bool durable() const noexcept override { return true; }
    std::string_view caveats() const noexcept override { return "none"; }
    // Deletes the rows of every namespace not checked for a day, in short
    // statements of at most kPurgeBatch rows each, walking the table in key
    // order, passing over rows other transactions hold. Fails with
    // map_db_error of a database failure (the rows deleted before it stay
    // deleted).
    asio::awaitable<Status> maintain() override;

    // Fails with the argument errors (never failed open), or with the
    // Unavailable/Backend error of a failed statement when the resolved
    // fail-open flag is false; with it true such a failure becomes
    // fail_open_decision. A failed check writes nothing.
    asio::awaitable<Result<Decision>> check(std::string bucket, std::string key, Limit limit,
                                            FailOpen fail_open) override;

private:
    asio::awaitable<Result<Decision>> check_unobserved(std::string bucket, std::string key, Limit limit,
                                                       FailOpen fail_open);

    std::string ns_;
    std::shared_ptr<pg::Pool> pool_;
    CheckCombiner checks_;
    bool fail_open_;
};

}  // namespace kelto
