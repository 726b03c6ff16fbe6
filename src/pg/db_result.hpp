// A value or a DbFailure: what every call into the PostgreSQL layer returns.
// Stores turn the failure into an Error through the row readers
// (row_reader.hpp), which map it with map_db_error; start-up turns it into a
// Config message with describe_connect_error.
#pragma once

#include "common/db_error.hpp"
#include "common/error.hpp"

namespace kelto::pg {

template <typename T>
using DbResult = Result<T, DbFailure>;

using DbStatus = DbResult<Unit>;

}  // namespace kelto::pg
