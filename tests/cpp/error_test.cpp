#include <gtest/gtest.h>

#include "common/db_error.hpp"
#include "common/error.hpp"

namespace kelto {
namespace {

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

TEST(ErrorTest, MapDbErrorTable) {
    using K = DbFailure::Kind;
    struct Row { DbFailure f; bool unavailable; };
    const Row rows[] = {
        {DbFailure::server("08006", "connection failure"), true},
        {DbFailure::server("08P01", "protocol violation"), true},
        {DbFailure::server("08000", "x"), true},
        {DbFailure::server("57014", "canceling statement due to statement timeout"), true},
        {DbFailure::server("57P03", "the database system is starting up"), true},
        {DbFailure::server("57P01", "terminating connection due to administrator command"), false},
        {DbFailure::server("40001", "could not serialize"), false},
        {DbFailure::server("40P01", "deadlock"), false},
        {DbFailure::server("23505", "duplicate key"), false},
        {DbFailure::server("55P03", "lock not available"), false},
        {DbFailure::server("57p03", "case matters"), false},
        {DbFailure::server("0", "one character"), false},
        {DbFailure::server(std::nullopt, "no code"), false},
        {DbFailure{K::PoolTimeout, std::nullopt, "timed out"}, true},
        {DbFailure{K::PoolClosed, std::nullopt, "closed"}, true},
        {DbFailure{K::WorkerStopped, std::nullopt, "worker"}, true},
        {DbFailure::io("connection reset by peer"), true},
        {DbFailure::other("no row"), false},
    };
    for (const auto& r : rows) {
        std::string what = r.f.message;
        Error e = map_db_error(r.f);
        if (r.unavailable) {
            EXPECT_EQ(e.kind(), Error::Kind::Unavailable) << what;
            EXPECT_EQ(format_error(e), "backend unavailable: database temporarily unavailable");
            EXPECT_TRUE(e.retryable());
            EXPECT_EQ(e.source(), nullptr);
        } else {
            EXPECT_EQ(e.kind(), Error::Kind::Backend) << what;
            EXPECT_EQ(format_error(e), "backend error: database error");
            EXPECT_FALSE(e.retryable());
            ASSERT_NE(e.source(), nullptr);
            EXPECT_NE(e.source()->describe().find(what), std::string::npos);
        }
    }
}

TEST(ErrorTest, MapDbErrorNulInTextIsInvalidInput) {
    // Refused before sending (a text parameter), or by the server (a \u0000 in jsonb).
    for (const DbFailure& f : {DbFailure::unsendable("text parameter $1 contains a NUL byte"),
                               DbFailure::server("22P05", "unsupported Unicode escape sequence")}) {
        Error e = map_db_error(f);
        EXPECT_EQ(e.kind(), Error::Kind::Invalid) << f.message;
        EXPECT_FALSE(e.retryable());
        EXPECT_EQ(format_error(e), "invalid input: text cannot contain the character U+0000 (NUL) on the PostgreSQL backend");
    }
}

TEST(ErrorTest, ResultCarriesValueOrError) {
    Result<int> good = 4;
    Result<int> bad = Error::not_found();
    ASSERT_TRUE(good);
    EXPECT_EQ(*good, 4);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), Error::Kind::NotFound);
    EXPECT_THROW((void)bad.value(), std::logic_error);
}

}  // namespace
}  // namespace kelto
