// Administration statements on an embedded server, over a blocking
// connection made for each (`conninfo`: libpq key=value text). Failures are
// Config errors holding the first line of libpq's message. Blocking: use
// from the blocking pool.
#pragma once

#include <string>

#include "common/error.hpp"

namespace kelto::pg {

Result<bool> database_exists(const std::string& conninfo, const std::string& name);
Status create_database(const std::string& conninfo, const std::string& name);

}  // namespace kelto::pg
