// Finds a local PostgreSQL server build. Never downloads anything: the
// project's set-up script installs the build (scripts/install-pg17.sh).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace kelto::pg {

inline constexpr const char* kPgBuildEnvVar = "KELTO_PG_DIR";
inline constexpr const char* kInstallHint = "run `bash scripts/install-pg17.sh` from the keltolib checkout";

// "=17" / "17": the exact major version a build must report.
Result<int> parse_version_requirement(std::string_view req);

// The directories searched for a build, in order: $KELTO_PG_DIR, the
// set-up script's installation directories, the usual system locations.
std::vector<std::string> candidate_bin_dirs();

// The first candidate whose `postgres --version` reports `major`; a Config
// error naming what was tried otherwise. Blocking.
Result<std::string> find_server_bin_dir(int major);

}  // namespace kelto::pg
