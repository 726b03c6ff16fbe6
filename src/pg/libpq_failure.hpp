// What a libpq failure is to us: the DbFailure of the right kind (Server
// with its SQLSTATE, Io for a lost or refused connection, Other for the
// rest), from libpq's state rather than its wording wherever libpq says it.
#pragma once

#include <string>

#include "pg/db_result.hpp"

struct pg_conn;    // libpq's PGconn
struct pg_result;  // libpq's PGresult

namespace kelto::pg {

// A failed connection attempt, from libpq's text for it (verbose errors, so
// a refusal by the server carries its SQLSTATE): Server for a refusal, Io
// for a socket-level failure ("connection refused"), Other for the rest.
DbFailure classify_connect_failure(const std::string& libpq_message);

// A failure libpq reported on `c` itself (a failed send, flush or read): Io
// when the connection is gone, Other otherwise.
DbFailure connection_failure(pg_conn* c);

// The failure a result `r` of `c` holds: Server with the SQLSTATE when the
// server sent one; one libpq made itself (typically a lost connection) is Io
// when the connection is gone, Other otherwise.
DbFailure result_failure(pg_conn* c, const pg_result* r);

}  // namespace kelto::pg
