/*
 * Runs two administration statements, each over its own blocking libpq connection that is closed
 * when its owning pointer leaves scope; every failure becomes a Config error holding the first
 * line of libpq's message.
 */
#include "pg/embedded/admin_sql.hpp"

#include <libpq-fe.h>

#include <memory>

#include "common/ascii_trim.hpp"
#include "pg/fork_gate.hpp"

namespace kelto::pg {
namespace {

struct AdminConnDeleter {
    void operator()(PGconn* c) const noexcept {
        ForkGate gate;
        PQfinish(c);
    }
};
struct AdminResultDeleter {
    void operator()(PGresult* r) const noexcept { PQclear(r); }
};
using AdminConn = std::unique_ptr<PGconn, AdminConnDeleter>;
using AdminResult = std::unique_ptr<PGresult, AdminResultDeleter>;

// Trims, then keeps the text up to the first newline: "FATAL: x\nDETAIL: y" gives "FATAL: x".
std::string first_line(std::string s) {
    s = trimmed_ascii(s);
    auto nl = s.find('\n');
    return nl == std::string::npos ? s : s.substr(0, nl);
}

// A connection to the server, made on the calling thread (the blocking pool).
Result<AdminConn> connect_blocking(const std::string& conninfo) {
    AdminConn conn;
    {
        ForkGate gate;  // libpq's defaults, SCRAM's OpenSSL
        conn.reset(PQconnectdb(conninfo.c_str()));
    }
    // A null connection means libpq could not allocate one, so there is no message to read from
    // it.
    if (!conn || PQstatus(conn.get()) != CONNECTION_OK)
        return Error::config(first_line(conn ? PQerrorMessage(conn.get()) : "out of memory"));
    return conn;
}

}  // namespace

Result<bool> database_exists(const std::string& conninfo, const std::string& name) {
    auto conn = connect_blocking(conninfo);
    if (!conn) return conn.error();
    const char* params[] = {name.c_str()};
    // The name goes as a bound parameter, so it needs no quoting; any returned row means the
    // database exists.
    AdminResult res(PQexecParams(conn->get(), "SELECT 1 FROM pg_database WHERE datname = $1", 1, nullptr, params,
                                 nullptr, nullptr, 0));
    if (!res || PQresultStatus(res.get()) != PGRES_TUPLES_OK) return Error::config(first_line(PQerrorMessage(conn->get())));
    return PQntuples(res.get()) > 0;
}

Status create_database(const std::string& conninfo, const std::string& name) {
    auto conn = connect_blocking(conninfo);
    if (!conn) return conn.error();
    // CREATE DATABASE takes no parameters, so the name is quoted as an identifier instead; the
    // buffer is libpq's and is freed with PQfreemem.
    std::unique_ptr<char, decltype(&PQfreemem)> ident(PQescapeIdentifier(conn->get(), name.c_str(), name.size()),
                                                      &PQfreemem);
    if (!ident) return Error::config(first_line(PQerrorMessage(conn->get())));
    AdminResult res(PQexec(conn->get(), ("CREATE DATABASE " + std::string(ident.get())).c_str()));
    if (!res || PQresultStatus(res.get()) != PGRES_COMMAND_OK) return Error::config(first_line(PQerrorMessage(conn->get())));
    return ok();
}

}  // namespace kelto::pg
