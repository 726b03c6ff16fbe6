/*
 * Pins down the error model. It checks each Error factory's label, display text and retryable
 * flag, and how map_db_error sorts database failures by SQLSTATE and kind into two groups. Outages
 * become Unavailable: retryable, sourceless, with one fixed message. Everything else becomes
 * Backend, keeping the failure as its source and retryable only for contention codes. Cancellation
 * maps to the shared cancelled error and NUL text to Invalid, and Result gives either a value or
 * an error.
 */
#include <gtest/gtest.h>

#include "common/db_error.hpp"
#include "common/error.hpp"

namespace kelto {
namespace {

// Each row pairs a factory with its label(), format_error text and retryable(). An empty config
// detail still prints the prefix with its trailing ": ". A backend error is retryable only when
// its third argument says so.
TEST(ErrorTest, LabelsDisplayAndRetryable) {
    struct Row { Error e; const char* label; const char* display; bool retryable; };
    const Row rows[] = {
        {Error::config(""), "config", "configuration error: ", false},
        {Error::unavailable("db down"), "unavailable", "backend unavailable: db down", true},
        {Error::not_found(), "not_found", "not found", false},
        {Error::precondition("stale"), "precondition", "precondition failed: stale", false},
        {Error::limit("too big"), "limit", "limit exceeded: too big", false},
        {Error::invalid("bad"), "invalid", "invalid input: bad", false},
        {Error::backend("boom"), "backend", "backend error: boom", false},
        {Error::backend("flaky", nullptr, true), "backend", "backend error: flaky", true},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(r.e.label(), r.label);
        EXPECT_EQ(format_error(r.e), r.display);
        EXPECT_EQ(r.e.retryable(), r.retryable) << r.display;
    }
}

// Only the listed codes reach Unavailable or Retry. Lowercase variants, a one-character code and a
// missing code all fall to Permanent, so matching is exact and case-sensitive. 57P01 stays
// Permanent while 57P03 and 57014 do not.
TEST(ErrorTest, MapDbErrorTable) {
    using K = DbFailure::Kind;
    // Unavailable: an outage; Retry: Backend "database error" that may succeed
    // when run again (contention); Permanent: Backend, not retryable.
    enum Outcome { Unavailable, Retry, Permanent };
    struct Row { DbFailure f; Outcome outcome; };
    const Row rows[] = {
        {DbFailure::server("08006", "connection failure"), Unavailable},
        {DbFailure::server("08P01", "protocol violation"), Unavailable},
        {DbFailure::server("08000", "x"), Unavailable},
        {DbFailure::server("57014", "canceling statement due to statement timeout"), Unavailable},
        {DbFailure::server("57P03", "the database system is starting up"), Unavailable},
        {DbFailure::server("53300", "sorry, too many clients already"), Unavailable},
        {DbFailure::server("53000", "insufficient resources"), Unavailable},
        {DbFailure::server("53100", "could not extend file: No space left on device"), Unavailable},
        {DbFailure::server("53200", "out of memory"), Unavailable},
        {DbFailure::server("53400", "configuration limit exceeded"), Unavailable},
        {DbFailure::server("55P03", "lock not available"), Retry},
        {DbFailure::server("40001", "could not serialize"), Retry},
        {DbFailure::server("40P01", "deadlock detected"), Retry},
        {DbFailure::server("57P01", "terminating connection due to administrator command"), Permanent},
        {DbFailure::server("40002", "transaction integrity constraint violation"), Permanent},
        {DbFailure::server("55000", "object not in prerequisite state"), Permanent},
        {DbFailure::server("23505", "duplicate key"), Permanent},
        {DbFailure::server("54000", "program limit exceeded"), Permanent},
        {DbFailure::server("57p03", "case matters"), Permanent},
        {DbFailure::server("40p01", "case matters"), Permanent},
        {DbFailure::server("5", "one character"), Permanent},
        {DbFailure::server(std::nullopt, "no code"), Permanent},
        {DbFailure{K::PoolTimeout, std::nullopt, "timed out"}, Unavailable},
        {DbFailure{K::PoolClosed, std::nullopt, "closed"}, Unavailable},
        {DbFailure{K::WorkerStopped, std::nullopt, "worker"}, Unavailable},
        {DbFailure::io("connection reset by peer"), Unavailable},
        {DbFailure::other("no row"), Permanent},
    };
    for (const auto& r : rows) {
        std::string what = r.f.message;
        // The message is copied before mapping so each failing expectation names its row.
        Error e = map_db_error(r.f);
        if (r.outcome == Unavailable) {
            EXPECT_EQ(e.kind(), Error::Kind::Unavailable) << what;
            EXPECT_EQ(format_error(e), "backend unavailable: database temporarily unavailable");
            EXPECT_TRUE(e.retryable());
            EXPECT_EQ(e.source(), nullptr);
        } else {
            EXPECT_EQ(e.kind(), Error::Kind::Backend) << what;
            EXPECT_EQ(format_error(e), "backend error: database error");
            EXPECT_EQ(e.retryable(), r.outcome == Retry) << what;
            ASSERT_NE(e.source(), nullptr);
            // Backend keeps the original failure as its source, and describe() still contains the
            // server text that the display hides behind "database error".
            EXPECT_NE(e.source()->describe().find(what), std::string::npos);
        }
    }
}

// Cancellation maps to a value equal to Error::cancelled(), which is Unavailable and retryable. It
// carries its own message instead of the generic outage text.
TEST(ErrorTest, ACancelledOperationIsOneRetryableErrorWhereverItStopped) {
    // A cancelled statement or wait in the database layer and a cancelled
    // wait above it end the same way.
    const Error mapped = map_db_error(DbFailure::cancelled());
    EXPECT_EQ(mapped, Error::cancelled());
    EXPECT_EQ(mapped.kind(), Error::Kind::Unavailable);
    EXPECT_TRUE(mapped.retryable());
    EXPECT_EQ(format_error(mapped), "backend unavailable: operation cancelled");
    EXPECT_EQ(DbFailure::cancelled().message, "operation cancelled");
}

// The client-side refusal and server code 22P05 both map to one Invalid, non-retryable error.
TEST(ErrorTest, MapDbErrorNulInTextIsInvalidInput) {
    // Refused before sending (a text parameter), or by the server (a \u0000 in jsonb).
    for (const DbFailure& f : {DbFailure::unsendable("text parameter $1 contains a NUL byte"),
                               DbFailure::server("22P05", "unsupported Unicode escape sequence")}) {
        Error e = map_db_error(f);
        EXPECT_EQ(e.kind(), Error::Kind::Invalid) << f.message;
        EXPECT_FALSE(e.retryable());
        EXPECT_EQ(format_error(e), "invalid input: text cannot contain the character U+0000 (NUL) on the PostgreSQL backend");
        // The length-3 constructor keeps the embedded NUL, and check_sendable_text must return an
        // error equal to the mapped one.
        EXPECT_EQ(check_sendable_text(std::string("a\0b", 3)), e);
    }
    // Text without a NUL, the empty string included, passes with nullopt.
    EXPECT_EQ(check_sendable_text("no nul here"), std::nullopt);
    EXPECT_EQ(check_sendable_text(""), std::nullopt);
}

TEST(ErrorTest, ResultCarriesValueOrError) {
    Result<int> good = 4;
    Result<int> bad = Error::not_found();
    ASSERT_TRUE(good);
    EXPECT_EQ(*good, 4);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), Error::Kind::NotFound);
    // value() on an error throws logic_error, whereas the good Result is read with operator*.
    EXPECT_THROW((void)bad.value(), std::logic_error);
}

}  // namespace
}  // namespace kelto
