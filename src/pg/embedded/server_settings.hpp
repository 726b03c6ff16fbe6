// What an embedded server is made and started with.
#pragma once

#include <optional>
#include <string>

#include "pg/embedded/process.hpp"

namespace kelto::pg {

struct ServerSettings {
    std::string bin_dir;
    std::string data_dir;
    std::string password;  // never put on a command line
    std::string log_file;
    std::string superuser = "postgres";
    std::optional<RunAs> run_as;  // set when this process is root
    int port = 0;                 // 0: pick a free one at each start
    std::string owner_record;     // where this process records itself as the server's owner; "" for none
};

}  // namespace kelto::pg
