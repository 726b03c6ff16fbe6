// The statement that decides runs of checks of one or more pairs in
// kelto_ratelimit: it locks the pairs' rows (or makes them), applies the
// steps on the database clock, writes the new states and hands back the
// states it found, the rows locked for that one statement only. The
// Decisions come from the pure steps (check_run.hpp) applied to the state
// found; the server computes the state it writes with the same
// floating-point operations in the same order.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "ratelimit/limits.hpp"

namespace kelto {
namespace pg {
class Pool;
}

// Checks of one pair one statement decides at most; more wait for the next.
inline constexpr std::uint32_t kMaxChecksPerStatement = 1024;
// Pairs one statement decides at most.
inline constexpr std::size_t kMaxPairsPerStatement = 256;

// Checks of one pair under one limit, decided one after another at the
// statement's instant.
struct PairRun {
    std::string stored_bucket;  // namespaced
    std::string key;
    Limit limit;
    std::uint32_t checks = 1;  // 1 to kMaxChecksPerStatement
    // A recent statement found the pair's row: worth trying the update alone.
    bool known = false;
};

struct ServerRun {
    std::vector<Decision> decisions;  // one per check, in order
    // Whether the state the server wrote is the one the steps computed.
    // Always, for state this library writes; tests hold the two to it.
    bool state_agrees = true;
};

// Decides the runs: runs of one algorithm, of distinct pairs, at most
// kMaxPairsPerStatement of them, each pair's text free of NUL and valid UTF-8
// when there are several (the arrays that carry them fail as a whole
// otherwise). One statement decides them, and a pair checked for the first
// time gets its row in it. When every run is `known`, the runs go first to a
// statement that only updates, cheaper for the server; the runs it passes
// over (their rows held, or gone meanwhile) go on at once to a second one
// that also inserts, so that a row gone is made again, not waited for. Never
// waits for a row lock: a run whose row another transaction holds (a check
// of another process, a purge, anyone's SELECT ... FOR UPDATE), or whose row
// another transaction made after the statement began, is passed over and
// comes back as nullopt, to be tried again, so that one held row holds up
// its own checks only. The outcomes come in the order of `runs`. A run fails
// with map_db_error of the database failure that stopped its statement,
// which then wrote nothing of it, or, when the connection was lost on the
// way, possibly all of it. Holds one pooled connection for each statement,
// one statement at a time. Thread-safe.
asio::awaitable<std::vector<std::optional<Result<ServerRun>>>> decide_together(std::shared_ptr<pg::Pool> pool,
                                                                               std::vector<PairRun> runs);

}  // namespace kelto
