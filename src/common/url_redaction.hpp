// Keeping a connection string's secrets out of every message. A parser's or
// driver's complaint about a connection string may quote any part of it
// (libpq quotes a badly percent-encoded password whole); whatever text is
// passed on from them goes through redact_secrets first.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelto {

// What replaces a secret in a message.
inline constexpr std::string_view kRedacted = "***";

// The secrets `conninfo` carries (password and sslpassword, in a
// postgresql:// URI or key=value text), in every form a parser may echo: as
// written, percent-decoded or unquoted, and the pieces a misparse could cut
// a password into. Tolerant of malformed text; never fails. Thread-safe.
std::vector<std::string> connection_string_secrets(std::string_view conninfo);

// `text` with every occurrence of each non-empty secret hidden: each run of
// bytes covered by occurrences (overlapping or adjacent ones merge) becomes
// one kRedacted; the masks themselves are never searched again. Thread-safe.
std::string redact_secrets(std::string text, const std::vector<std::string>& secrets);

// redact_secrets with the secrets of `conninfo`.
inline std::string redact_connection_string(std::string text, std::string_view conninfo) {
    return redact_secrets(std::move(text), connection_string_secrets(conninfo));
}

}  // namespace kelto
