// A value or a DbFailure: what every call into the PostgreSQL layer returns.
// Callers turn the failure into an Error with map_db_error (or, at start-up,
// into a Config message with describe_connect_error).
#pragma once

#include "common/db_error.hpp"
#include "common/error.hpp"

namespace kelto::pg {

template <typename T>
using DbResult = Result<T, DbFailure>;

using DbStatus = DbResult<Unit>;

}  // namespace kelto::pg
