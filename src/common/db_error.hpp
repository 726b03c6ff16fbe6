// A database failure as the core sees it, independent of the driver, and its
// mapping onto Error.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace kelto {

struct DbFailure {
    enum class Kind {
        Io,             // connection refused, reset, closed, timed out
        PoolTimeout,    // waiting for a pooled connection took too long
        PoolClosed,     // the pool was closed before or while waiting
        WorkerStopped,  // a connection's background worker has gone
        Server,         // the server reported an error (see sqlstate)
        Other,          // protocol, decoding, missing row or column, ...
        Forked,         // the pool was made by the process this one was forked from
        Unsendable,     // a parameter the server cannot take (a NUL in text): the caller's input
        Cancelled,      // the caller cancelled the wait or statement
    };
    Kind kind = Kind::Other;
    std::optional<std::string> sqlstate;
    std::string message;  // the driver's words; never shown to users

    static DbFailure io(std::string message) { return {Kind::Io, std::nullopt, std::move(message)}; }
    static DbFailure server(std::optional<std::string> sqlstate, std::string message) {
        return {Kind::Server, std::move(sqlstate), std::move(message)};
    }
    static DbFailure other(std::string message) { return {Kind::Other, std::nullopt, std::move(message)}; }
    static DbFailure unsendable(std::string message) { return {Kind::Unsendable, std::nullopt, std::move(message)}; }
    static DbFailure cancelled() { return {Kind::Cancelled, std::nullopt, "operation cancelled"}; }
};

inline std::string describe_error(const DbFailure& f) { return f.message; }

// Transient outages (I/O, pool timeout or closure, SQLSTATE classes 08 and
// 53, 57014, 57P03) become retryable Unavailable; a pool used after fork()
// becomes Config, saying to make a new client; a NUL in text becomes Invalid;
// a cancelled one becomes Error::cancelled();
// everything else is Backend "database error" with the failure kept as its
// source, retryable only for contention (55P03, 40001, 40P01). SQLSTATEs
// compare byte for byte.
Error map_db_error(DbFailure failure);

// The Invalid error of a NUL in text when `text` holds one, which no text
// parameter can carry; nullopt otherwise. For text about to share a statement
// with other callers' (a combined read), so that it fails its own call only.
std::optional<Error> check_sendable_text(std::string_view text);

}  // namespace kelto
