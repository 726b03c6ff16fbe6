// Host-name lookups for new connections, done before libpq sees the
// settings. libpq resolves a host name synchronously inside
// PQconnectStartParams, which would block a runtime worker for as long as the
// resolver takes; given `hostaddr` it looks nothing up, and it still uses
// `host` for TLS (SNI, certificate names), the password file and messages.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pg/db_result.hpp"

namespace kelto::pg {

using ConnParams = std::vector<std::pair<std::string, std::string>>;

// The defaults libpq takes from the environment for the settings looked at
// here, for connections whose settings leave them out.
struct LibpqEnvironment {
    std::optional<std::string> host;      // PGHOST
    std::optional<std::string> hostaddr;  // PGHOSTADDR
    std::optional<std::string> port;      // PGPORT

    // This process's, read on first use and kept: asking libpq instead
    // (PQconndefaults) works out every default on each connect, the user
    // name among them, inside libpq's process-wide lock. Thread-safe.
    static const LibpqEnvironment& process();
};

// Whether connecting with `params` would make libpq look a name up: some
// host (from the settings or the environment's PGHOST) is neither empty, a
// socket directory nor a numeric address, and no hostaddr is given.
bool needs_host_lookup(const ConnParams& params, const LibpqEnvironment& env = LibpqEnvironment::process());

// `params` with every host name resolved: each name is repeated once per
// address it has, with the matching `hostaddr` entries (and ports, when one
// is given per host), so libpq tries the addresses in order as it would
// itself. Names that do not resolve are dropped; when none is left, fails
// with Io "could not translate host name "h" to address: ...". Blocking:
// call from the blocking pool. Thread-safe.
DbResult<ConnParams> resolve_hosts(ConnParams params, const LibpqEnvironment& env = LibpqEnvironment::process());

}  // namespace kelto::pg
