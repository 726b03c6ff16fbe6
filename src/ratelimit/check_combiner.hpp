// Checks of one pair from one limiter, combined. While a statement of a pair
// is on the server, the checks of that pair that arrive wait in process; the
// statement's end sends all of them (up to kMaxChecksPerStatement) in the
// next statement, which decides them one after another in the order they
// arrived. A hot pair therefore holds one pooled connection at a time, however
// many checks it draws, and never queues on its own row lock; a lone check
// runs at once, as one statement.
#pragma once

#include <asio/awaitable.hpp>

#include <memory>
#include <string>

#include "common/error.hpp"
#include "ratelimit/limits.hpp"

namespace kelto {
namespace pg {
class Pool;
}

struct CheckQueues;  // the checks waiting, per pair with a statement out

// Thread-safe; copies share the queues.
class CheckCombiner {
public:
    explicit CheckCombiner(std::shared_ptr<pg::Pool> pool);

    // One check of (stored_bucket, key): the Decision it gets in its place in
    // the order of arrival. Fails as decide_on_server does (every check of a
    // failed statement with its failure). Cancelled while waiting, it fails
    // at once with Backend "operation cancelled": it counts for nothing if its
    // statement had not gone out, else as that statement decides. A combined
    // statement runs to its end for the checks it carries, whoever is
    // cancelled; a lone check's statement runs in its caller, so cancelling
    // it abandons the statement (applied or not, as any single statement).
    asio::awaitable<Result<Decision>> check(std::string stored_bucket, std::string key, Limit limit) const;

private:
    std::shared_ptr<CheckQueues> queues_;
};

}  // namespace kelto
