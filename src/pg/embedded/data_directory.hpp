// The server's data directory: made whole by initdb or not at all, and
// handed to the account the server runs as. Blocking.
#pragma once

#include <optional>
#include <string>

#include "common/error.hpp"
#include "pg/embedded/process.hpp"
#include "pg/embedded/server_settings.hpp"

namespace kelto::pg {

// initdb with SCRAM and the password when the data directory holds no
// postgresql.conf yet. The data directory appears only once complete.
Status initialise_data_directory(const ServerSettings& settings);

// Removes what a set-up of `data_dir` killed half-way left beside it: a data
// directory initdb was making, and the password file earlier versions gave
// initdb.
void remove_unfinished_setup(const std::string& data_dir);

// Hands `path` to `account`, after checking it can reach it; nothing
// without an account (this process is not root).
Status hand_to_account(const std::string& path, const std::optional<RunAs>& account);

}  // namespace kelto::pg
