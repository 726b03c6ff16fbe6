// What a connection is opened with: the URL's libpq parameters plus ours
// (application name, encoding, session options, TCP keep-alives), the
// limits on its waits, and the URL's secrets to keep out of messages.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/duration.hpp"
#include "pg/db_result.hpp"

namespace kelto::pg {

struct ConnectSettings {
    // libpq keyword/value pairs.
    std::vector<std::pair<std::string, std::string>> params;
    // The session's statement_timeout, zero for none. A statement's network
    // waits end after it plus a grace (statement_wait_limit); with none, TCP
    // keep-alives and tcp_user_timeout bound them.
    Duration statement_timeout = Duration::zero();
    // How long opening a connection may take: the URL's connect_timeout
    // (whole seconds, when above 0), else 10 s.
    Duration connect_timeout = Duration::seconds(10);
    // The URL's secrets, kept out of every failure message.
    std::vector<std::string> secrets;
};

// Parses `url` (a postgresql:// URI or key=value text) and adds
// application_name, client_encoding UTF8, `options` (appended to any options
// the URL already carries; left alone when `options` is empty) and TCP
// keep-alive settings the URL does not set itself. Fails with
// DbFailure::other holding libpq's parse error text, the URL's password
// redacted.
DbResult<ConnectSettings> make_connect_settings(std::string url, std::string application_name, std::string options);

// How long a statement may wait on the network without hearing from the
// server: the statement timeout plus a grace for the server's answer to
// travel (a quarter second up to 2 s); nullopt for a zero timeout.
std::optional<std::chrono::steady_clock::duration> statement_wait_limit(Duration statement_timeout);

}  // namespace kelto::pg
