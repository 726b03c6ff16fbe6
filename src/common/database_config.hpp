// The settings of one connection pool.
#pragma once

#include <cstdint>
#include <string>

#include "common/duration.hpp"

namespace kelto {

struct DatabaseConfig {
    std::string url;
    std::uint32_t max_connections = 10;
    Duration acquire_timeout = Duration::seconds(30);
    // Zero means "leave unset on the connection".
    Duration statement_timeout = Duration::seconds(15);
    Duration lock_timeout = Duration::seconds(5);
    Duration idle_in_transaction_timeout = Duration::seconds(15);

    bool operator==(const DatabaseConfig&) const = default;
};

}  // namespace kelto
