/*
 * Turns libpq failures into DbFailure kinds. A failed connect is classified from its text, checked
 * in this order: the last verbose server line, then the last plain severity line, then a system
 * error text after the last " failed: ", then a closed-connection phrase, and otherwise Other.
 * Failures on a live connection or a result use libpq's status and SQLSTATE field instead.
 */
#include "pg/libpq_failure.hpp"

#include <libpq-fe.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <regex>

#include "common/ascii_trim.hpp"

namespace kelto::pg {

DbFailure classify_connect_failure(const std::string& libpq_message) {
    // A refusal by the server, in the verbose form we ask for while
    // connecting: "FATAL:  28P01: password authentication failed ...".
    static const std::regex kVerbose(R"(([A-Z]+):  ([0-9A-Z]{5}): ([^\n]*))");
    static const std::regex kPlain(R"((FATAL|ERROR|PANIC):  ([^\n]*))");
    std::smatch m, last;
    bool found = false;
    // Each search resumes after the previous match, so the loop keeps the last match when the text
    // holds several.
    for (auto it = libpq_message.cbegin(); std::regex_search(it, libpq_message.cend(), m, kVerbose); it = m[0].second) {
        last = m;
        found = true;
    }
    if (found) return DbFailure::server(last[2].str(), last[3].str());
    for (auto it = libpq_message.cbegin(); std::regex_search(it, libpq_message.cend(), m, kPlain); it = m[0].second) {
        last = m;
        found = true;
    }
    // The plain form carries no SQLSTATE.
    if (found) return DbFailure::server(std::nullopt, last[2].str());

    // A socket-level failure: "connection to server at ... failed: Connection refused".
    std::string tail;
    std::size_t pos = libpq_message.rfind(" failed: ");
    if (pos != std::string::npos) {
        // 9 is the length of " failed: "; only the first line after it is kept.
        tail = libpq_message.substr(pos + 9);
        tail = tail.substr(0, tail.find('\n'));
    }
    for (int code : {ECONNREFUSED, ECONNRESET, ECONNABORTED, ETIMEDOUT, EHOSTUNREACH, ENETUNREACH, ENETDOWN,
                     EHOSTDOWN, EADDRNOTAVAIL, EPIPE}) {
        // The text must equal this platform's strerror text exactly. It is lowercased for the Io
        // message, so "Connection refused" becomes "connection refused".
        if (!tail.empty() && tail == std::strerror(code)) {
            for (char& ch : tail) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            return DbFailure::io(tail);
        }
    }
    if (libpq_message.find("server closed the connection unexpectedly") != std::string::npos)
        return DbFailure::io("server closed the connection unexpectedly");
    return DbFailure::other(trimmed_ascii(libpq_message));
}

DbFailure connection_failure(PGconn* c) {
    std::string msg = trimmed_ascii(PQerrorMessage(c));
    // An empty message on a broken connection still gets a readable Io text.
    if (PQstatus(c) == CONNECTION_BAD) return DbFailure::io(msg.empty() ? "connection lost" : msg);
    return DbFailure::other(msg);
}

DbFailure result_failure(PGconn* c, const PGresult* r) {
    const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
    const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
    // When the primary field is missing, the whole trimmed result message stands in.
    if (state && *state) return DbFailure::server(std::string(state), primary ? primary : trimmed_ascii(PQresultErrorMessage(r)));
    // No SQLSTATE: libpq made this error itself (typically a lost connection).
    std::string msg = trimmed_ascii(PQresultErrorMessage(r));
    if (PQstatus(c) == CONNECTION_BAD) return DbFailure::io(msg);
    return DbFailure::other(msg);
}

}  // namespace kelto::pg
