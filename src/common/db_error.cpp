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

bool is_transient_sqlstate(const std::string& code) {
    return (code.size() >= 2 && code.compare(0, 2, "08") == 0) || code == "57014" || code == "57P03";
}

Error nul_in_text() {
    return Error::invalid("text cannot contain the character U+0000 (NUL) on the PostgreSQL backend");
}

}  // namespace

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
            break;
        case DbFailure::Kind::Other:
            break;
        case DbFailure::Kind::Forked:
            return Error::config(failure.message);
        case DbFailure::Kind::Unsendable:
            // Not the database failing: the same call with other text works.
            return nul_in_text();
    }
    return Error::backend("database error", std::make_unique<DbFailureSource>(std::move(failure)), false);
}

}  // namespace kelto
