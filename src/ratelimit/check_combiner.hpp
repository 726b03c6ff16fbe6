// The checks of one limiter, combined into few statements (the combiner of
// runtime/combiner.hpp). A check runs at once, alone, when its pair has no
// statement on the server and fewer than two of the limiter's statements are
// out; otherwise it waits in process, and the next statement to end takes
// the waiting checks along: every waiting check of up to
// kMaxPairsPerStatement pairs (up to kMaxChecksPerStatement per pair),
// decided one pair after another and, per pair, one check after another in
// the order they arrived.
//
// So a pair never has two statements out: a hot pair holds one pooled
// connection at a time, however many checks it draws, and never queues on its
// own row lock. The limiter holds at most two connections, whatever the
// crowd and whatever holds its rows, and a crowd of checks costs a few
// statements instead of one round trip each. Statements never wait for a
// row lock: a pair whose row another transaction holds is passed over, and
// its checks go back to the front of its line, in process, holding no
// connection. They ride along with the next statement that goes out, or,
// when nothing else waits, go out again after a short pause, until the row
// is free or the held wait (the pool's lock_timeout) has run out since they
// were first passed over; then they fail as a lock timeout would, and their
// fail-open rule decides. Checks of the same pair from other processes take
// turns with them the same way: no statement ever queues on a row.
//
// The limiter remembers the pairs its statements found rows for (a bounded
// number of them, known_pairs.hpp); a statement of such pairs alone only
// updates, which costs the server less than the statement that can also
// insert, and any other pair's statement is the latter. A pair it remembers
// whose row has gone meanwhile (purged as idle, deleted) is decided in the
// same call by the statement that can insert, and forgotten until a
// statement finds its row again, as is a pair whose row is held.
#pragma once

#include <asio/awaitable.hpp>

#include <memory>
#include <string>

#include "common/duration.hpp"
#include "common/error.hpp"
#include "ratelimit/limits.hpp"

namespace kelto {
namespace pg {
class Pool;
}

template <class Plan>
class Combiner;
struct CheckPlan;  // the checks waiting, and the pairs with a statement out

// Thread-safe; copies share the queues.
class CheckCombiner {
public:
    // `held_wait`: how long a check waits for a row another transaction
    // holds (zero: as long as it takes).
    CheckCombiner(std::shared_ptr<pg::Pool> pool, Duration held_wait);

    // One check of (stored_bucket, key): the Decision it gets in its place in
    // the order of arrival. Fails as decide_together does for its run, or,
    // its row held by another transaction past held_wait, with the
    // retryable Backend error of a lock timeout.
    // Cancelled while waiting, it fails at once with Error::cancelled(): it
    // counts for nothing if its statement had not gone out, else as that
    // statement decides. A combined statement runs to its end
    // for the checks it carries, whoever is cancelled; a lone check's
    // statement runs in its caller, so cancelling it abandons the statement
    // (applied or not, as any single statement). A bucket or key holding NUL
    // or text that is not UTF-8 never joins other pairs' statement: it goes
    // out alone and fails on its own.
    asio::awaitable<Result<Decision>> check(std::string stored_bucket, std::string key, Limit limit) const;

private:
    std::shared_ptr<Combiner<CheckPlan>> checks_;
};

}  // namespace kelto
