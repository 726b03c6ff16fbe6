#include "common/db_error.hpp"

#include <memory>

namespace kelto {
namespace {

struct DbFailureSource final : ErrorSource {
    explicit DbFailureSource(DbFailure f) : failure(std::move(f)) {}
    std::string describe() const override {
        if (failure.sqlstate) return *failure.sqlstate + ": " + failure.message;
        return failure.message;
    }
    DbFailure failure;
};

bool in_class(const std::string& code, const char* cls) { return code.size() >= 2 && code.compare(0, 2, cls) == 0; }

// Outages: the connection (class 08), a statement timeout (57014), a server
// that cannot take connections now (57P03) or is out of resources (class 53:
// connection slots, memory, disk).
bool is_transient_sqlstate(const std::string& code) {
    return in_class(code, "08") || in_class(code, "53") || code == "57014" || code == "57P03";
}

// Contention: a lock timeout, a serialization failure, a deadlock. The
// statement lost a race and changed nothing; the same call again may win.
bool is_contention_sqlstate(const std::string& code) {
    return code == "55P03" || code == "40001" || code == "40P01";
}

Error nul_in_text() {
    return Error::invalid("text cannot contain the character U+0000 (NUL) on the PostgreSQL backend");
}

}  // namespace

std::optional<Error> check_sendable_text(std::string_view text) {
    if (text.find('\0') == std::string_view::npos) return std::nullopt;
    return nul_in_text();
}

Error map_db_error(DbFailure failure) {
    switch (failure.kind) {
        case DbFailure::Kind::Io:
        case DbFailure::Kind::PoolTimeout:
        case DbFailure::Kind::PoolClosed:
        case DbFailure::Kind::WorkerStopped:
            return Error::unavailable("database temporarily unavailable");
        case DbFailure::Kind::Server:
            if (failure.sqlstate && is_transient_sqlstate(*failure.sqlstate))
                return Error::unavailable("database temporarily unavailable");
            // In a UTF-8 database only a \u0000 in JSON is untranslatable:
            // the NUL that text parameters are refused for, arriving inside
            // a jsonb value.
            if (failure.sqlstate && *failure.sqlstate == "22P05") return nul_in_text();
            if (failure.sqlstate && is_contention_sqlstate(*failure.sqlstate)) {
                return Error::backend("database error", std::make_unique<DbFailureSource>(std::move(failure)), true);
            }
            break;
        case DbFailure::Kind::Other:
            break;
        case DbFailure::Kind::Forked:
            return Error::config(failure.message);
        case DbFailure::Kind::Unsendable:
            // Not the database failing: the same call with other text works.
            return nul_in_text();
        case DbFailure::Kind::Cancelled:
            return Error::cancelled();
    }
    return Error::backend("database error", std::make_unique<DbFailureSource>(std::move(failure)), false);
}

}  // namespace kelto
