// One statement that decides a run of checks of one pair in kelto_ratelimit:
// it locks the pair's row, applies the steps on the database clock, writes
// the new state and hands back the state it found, all while the row is
// locked for that one statement only. The Decisions come from the pure steps
// (check_run.hpp) applied to the state found; the server computes the state
// it writes with the same floating-point operations in the same order.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "ratelimit/limits.hpp"

namespace kelto {
namespace pg {
class Pool;
}

// Checks one statement decides at most; more wait for the next one.
inline constexpr std::uint32_t kMaxChecksPerStatement = 1024;

struct ServerRun {
    std::vector<Decision> decisions;  // one per check, in order
    // Whether the state the server wrote is the one the steps computed.
    // Always, for state this library writes; tests hold the two to it.
    bool state_agrees = true;
};

// Decides `checks` (1 to kMaxChecksPerStatement) checks of (stored_bucket,
// key), all under `limit`, one after another at the statement's instant. A
// pair's first check creates its row (NULL state) before the statement.
// Fails with map_db_error of any database failure; the statement then wrote
// nothing, or (when the connection was lost on the way) wrote the whole run.
// Thread-safe.
asio::awaitable<Result<ServerRun>> decide_on_server(std::shared_ptr<pg::Pool> pool, std::string stored_bucket,
                                                    std::string key, Limit limit, std::uint32_t checks);

}  // namespace kelto
