// The row readers (row_reader.hpp) on results of a real server: columns by
// position, accepted types, NULLs and undecodable values, failures that name
// the column as the statement spelled it, and what map_db_error makes of
// them; then whole rows and whole results.
#include <gtest/gtest.h>

#include <string>

#include "common/db_error.hpp"
#include "pg/row_reader.hpp"
#include "support/pg_support.hpp"

namespace kelto::pg {
namespace {

using namespace std::string_literals;

// Opens a fresh connection for each statement and returns the first failure met: bad settings,
// then a failed connect, otherwise whatever the query yields.
asio::awaitable<DbResult<Rows>> select(std::string url, std::string sql) {
    auto settings = make_connect_settings(url, "kelto", "");
    if (!settings) co_return std::move(settings).error();
    auto conn = co_await Connection::connect(std::move(*settings));
    if (!conn) co_return std::move(conn).error();
    co_return co_await (*conn)->query(std::move(sql));
}

// Dereferences the server URL unchecked, so it is only called from fixture tests, after SetUp's
// URL check.
DbResult<Rows> select_on_server(std::string sql) {
    return kelto::test::block_on(select(*kelto::test::test_server_url(), std::move(sql)));
}

class PgRowsTest : public ::testing::Test {
protected:
    // SetUp fetches one row of eleven columns, and every test reads it by position, 0 to 10, in
    // SELECT-list order. Position 3 is quoted as "Size" so that its failure message can show the
    // capitals kept, next to the lower-case size at 2. Position 6 is a typed NULL and position 10
    // is infinity, which no Timestamp can hold.
    void SetUp() override {
        KELTO_PG_URL_OR_SKIP(url);
        auto rows = kelto::test::block_on(select(
            url,
            "SELECT 'k1'::text AS key, 'x'::varchar AS vc, 12::int8 AS size, 12::int8 AS \"Size\", "
            "'\\x00ff'::bytea AS data, true AS flag, NULL::timestamptz AS gone, "
            "'2024-02-29 23:59:59.5+01'::timestamptz AS last_modified, "
            "'00112233-4455-6677-8899-aabbccddeeff'::uuid AS id, "
            "'{\"b\": \"2\", \"a\": \"1\"}'::jsonb AS metadata, "
            "'infinity'::timestamptz AS forever"));
        // A fatal failure here stops SetUp, and googletest then skips the test body, so no test
        // indexes an empty rows_.
        ASSERT_TRUE(rows) << test::failure_text(rows.error());
        rows_ = std::move(*rows);
        ASSERT_EQ(rows_.size(), 1);
    }
    // Returns a copy of the single row on each call, so a test cannot change what later reads see.
    Row row() const { return rows_[0]; }
    Rows rows_;
};

TEST_F(PgRowsTest, ReadsEachColumnTypeByPosition) {
    // A varchar column reads as std::string just as text does.
    EXPECT_EQ(*read_column<std::string>(row(), 0), "k1");
    EXPECT_EQ(*read_column<std::string>(row(), 1), "x");  // varchar reads as text
    EXPECT_EQ(*read_column<std::int64_t>(row(), 2), 12);
    // The s suffix keeps the embedded NUL; a plain literal would end the string before it.
    EXPECT_EQ(*read_column<Bytea>(row(), 4), "\0\xff"s);
    EXPECT_TRUE(*read_column<bool>(row(), 5));
    // Position 7 was given at +01, so 23:59:59.5 local is 22:59:59.5 UTC, which is 1709247599
    // seconds and 500000 microseconds after the epoch.
    EXPECT_EQ(uuid_to_string(*read_column<Uuid>(row(), 8)), "00112233-4455-6677-8899-aabbccddeeff");
    // 2024-02-29 22:59:59.5 UTC
    EXPECT_EQ(read_column<Timestamp>(row(), 7)->time_since_epoch().count(), 1709247599'500000LL);
    // The jsonb literal lists b before a; the map compares in key order, so the order in the
    // literal does not matter.
    auto meta = read_column<TextMap>(row(), 9);
    ASSERT_TRUE(meta);
    EXPECT_EQ(*meta, (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
}

// Turns any DbResult into an optional failure, empty on success, so results of different value
// types can share one table of cases.
template <class T>
std::optional<DbFailure> failure_of(DbResult<T> r) {
    if (r) return std::nullopt;
    return std::move(r).error();
}

// A failure names the column as the statement spelled it (case kept) and
// says why: the type asked for and the column's, a NULL, bytes that name no
// value, or a row of another width.
TEST_F(PgRowsTest, FailuresAreDatabaseErrorsNamingTheColumn) {
    // Each failure is computed while the array is built, before the loop checks it.
    struct Case {
        const char* what;
        std::optional<DbFailure> failure;
        const char* message;
    } cases[] = {
        {"past the last column", failure_of(read_column<std::string>(row(), 11)), "no column at position 11 (the row has 11 columns)"},
        {"before the first column", failure_of(read_column<std::string>(row(), -1)), "no column at position -1 (the row has 11 columns)"},
        {"row of another width", failure_of(read_row<std::string, std::string>(row())),
         "expected a row of 2 columns, got 11"},
        {"null", failure_of(read_column<Timestamp>(row(), 6)), "cannot decode column \"gone\": unexpected NULL"},
        {"wrong type", failure_of(read_column<std::int64_t>(row(), 0)),
         "cannot decode column \"key\": a 64-bit integer cannot be read from SQL type TEXT"},
        {"narrower integer", failure_of(read_column<std::int32_t>(row(), 2)),
         "cannot decode column \"size\": a 32-bit integer cannot be read from SQL type INT8"},
        {"name spelled with capitals", failure_of(read_column<bool>(row(), 3)),
         "cannot decode column \"Size\": a boolean cannot be read from SQL type INT8"},
        {"text from bytea", failure_of(read_column<std::string>(row(), 4)),
         "cannot decode column \"data\": a text cannot be read from SQL type BYTEA"},
        {"infinite time", failure_of(read_column<Timestamp>(row(), 10)),
         "cannot decode column \"forever\": timestamp out of range"},
    };
    // Every failure comes out as kind Other with the exact message. Once mapped, the message is
    // hidden behind the generic display text, and the error is not retryable.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(c.failure.has_value());
        EXPECT_EQ(c.failure->kind, DbFailure::Kind::Other);
        EXPECT_EQ(c.failure->message, c.message);
        Error e = map_db_error(*c.failure);
        EXPECT_EQ(e.display(), "backend error: database error");
        EXPECT_FALSE(e.retryable());
    }
}

TEST_F(PgRowsTest, NullableReadersYieldNothingForNull) {
    // An optional reader turns NULL into nullopt and wraps a present value.
    EXPECT_EQ(*read_column<std::optional<Timestamp>>(row(), 6), std::nullopt);
    EXPECT_EQ(*read_column<std::optional<std::string>>(row(), 0), std::optional<std::string>("k1"));
    EXPECT_FALSE(read_column<std::optional<std::string>>(row(), 11));  // an absent column still fails
    EXPECT_FALSE(read_column<std::optional<std::int64_t>>(row(), 0));  // and so does a value of the wrong type
}

// A json and a jsonb column holding the same object decode to equal maps.
TEST_F(PgRowsTest, MetadataFromJsonAndJsonbAlike) {
    auto json = one<TextMap>(select_on_server("SELECT '{\"a\": \"1\"}'::json AS metadata"));
    auto jsonb = one<TextMap>(select_on_server("SELECT '{\"a\": \"1\"}'::jsonb AS metadata"));
    ASSERT_TRUE(json);
    ASSERT_TRUE(jsonb);
    EXPECT_EQ(*json, *jsonb);
    struct Case {
        const char* what;
        const char* sql;
        const char* message;
    } cases[] = {
        {"member not text", "SELECT '{\"a\": 1}'::jsonb AS metadata",
         "cannot decode column \"metadata\": member \"a\" is not a string"},
        {"not an object", "SELECT '[]'::jsonb AS metadata", "cannot decode column \"metadata\": expected a JSON object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto rows = select_on_server(c.sql);
        ASSERT_TRUE(rows);
        // The whole row is read as one TextMap column, so it fails the same way read_column would.
        auto m = read_row<TextMap>((*rows)[0]);
        ASSERT_FALSE(m);
        EXPECT_EQ(m.error().message, c.message);
        // JSON content failures map to a backend error, like the other decode failures.
        EXPECT_EQ(map_db_error(m.error()).kind(), Error::Kind::Backend);
    }
}

TEST_F(PgRowsTest, PositionalReadersNeedAColumn) {
    // A SELECT with no list yields one row of zero columns, so even position 0 lies past the end.
    Rows none = select_on_server("SELECT").value();
    ASSERT_EQ(none.size(), 1);
    EXPECT_EQ(failure_of(read_column<std::string>(none[0], 0))->message, "no column at position 0 (the row has 0 columns)");
    EXPECT_FALSE(read_row<Uuid>(none[0]));
    // single_row fails on an empty result rather than yielding a row.
    EXPECT_FALSE(single_row(Rows()));
}

// --- whole rows, by position ------------------------------------------------

template <class T>
Status status_of(Result<T> r) {
    // Collapses a Result of any type to a Status, so mixed cases share one table.
    if (!r) return std::move(r).error();
    return ok();
}

// Every column type is decoded in one call; the structured binding needs exactly as many names as
// read_row has type arguments.
TEST_F(PgRowsTest, RowReadersDecodeEveryColumnTypeInOrder) {
    auto [key, vc, size, upper, data, flag, gone, last_modified, id, metadata, forever] =
        read_row<std::string, std::string, std::int64_t, std::int64_t, Bytea, bool, std::optional<Timestamp>, Timestamp,
                 Uuid, Json, Skip>(row())
            .value();
    (void)forever;  // infinity names no time: Skip reads past it
    EXPECT_EQ(key, "k1");
    EXPECT_EQ(vc, "x");
    EXPECT_EQ(size, 12);
    EXPECT_EQ(upper, 12);
    EXPECT_EQ(data, "\0\xff"s);
    EXPECT_TRUE(flag);
    EXPECT_EQ(gone, std::nullopt);
    // This is the same count as in the positional test: microseconds since the epoch in UTC.
    EXPECT_EQ(last_modified.time_since_epoch().count(), 1709247599'500000LL);
    EXPECT_EQ(uuid_to_string(id), "00112233-4455-6677-8899-aabbccddeeff");
    // Json keeps the text the server returns, and the server's jsonb form lists a before b and
    // spaces the members, unlike the SQL literal.
    EXPECT_EQ(metadata, R"({"a": "1", "b": "2"})");
}

TEST_F(PgRowsTest, RowReadersOfOneColumnYieldTheValueAndOfNoneNothing) {
    // int4 and, below, int2 read into a 64-bit integer, while the earlier table shows an int8
    // refused as a 32-bit integer.
    Result<std::int64_t> one_value = one<std::int64_t>(select_on_server("SELECT 7::int4"));
    EXPECT_EQ(*one_value, 7);
    Result<std::tuple<std::int64_t, std::optional<std::string>>> pair =
        one<std::int64_t, std::optional<std::string>>(select_on_server("SELECT 7::int2, NULL::text"));
    EXPECT_EQ(*pair, std::make_tuple(std::int64_t{7}, std::optional<std::string>()));

    // first gives nullopt for no rows and, for two, the first one, with no failure either way.
    EXPECT_EQ(*first<std::string>(select_on_server("SELECT 'a'::text WHERE false")), std::nullopt);
    EXPECT_EQ(*first<std::string>(select_on_server("SELECT 'a'::text UNION ALL SELECT 'b'")), "a");
    EXPECT_EQ(*all<std::int64_t>(select_on_server("SELECT generate_series(1, 3)")),
              (std::vector<std::int64_t>{1, 2, 3}));
    std::vector<std::string> seen;
    auto take = [&](std::int32_t n, std::string s) { seen.push_back(std::to_string(n) + s); };
    // The extra parentheses stop the comma in the template arguments from splitting the macro's
    // argument. each calls take once per row, in order.
    ASSERT_TRUE((each<std::int32_t, std::string>(select_on_server("SELECT 1, 'x'::text UNION ALL SELECT 2, 'y'"), take)));
    EXPECT_EQ(seen, (std::vector<std::string>{"1x", "2y"}));

    // any_row reports whether the result had a row at all.
    EXPECT_EQ(*any_row(select_on_server("SELECT 1 WHERE false")), false);
    EXPECT_EQ(*any_row(select_on_server("SELECT 1")), true);
    // affected counts the four rows of this SELECT.
    EXPECT_EQ(*affected(select_on_server("SELECT generate_series(1, 4)")), 4);
    // done succeeds on a result with no rows.
    EXPECT_TRUE(done(select_on_server("SELECT 1 WHERE false")));
}

// Every way a read can fail comes out of one path, already mapped: a failed
// statement as map_db_error maps it, the rest as a database error.
TEST_F(PgRowsTest, RowReadersFailMappedOnEveryWay) {
    // Counts the callbacks run in the "second row null" case.
    int handed = 0;
    struct Case {
        const char* what;
        Status outcome;
        Error::Kind kind;
    } cases[] = {
        {"statement failed", status_of(one<bool>(select_on_server("SELECT 1/0"))), Error::Kind::Backend},
        {"connection refused", status_of(first<bool>(DbFailure::io("connection refused"))), Error::Kind::Unavailable},
        {"no row", status_of(one<bool>(select_on_server("SELECT true WHERE false"))), Error::Kind::Backend},
        {"two rows", status_of(one<bool>(select_on_server("SELECT true UNION ALL SELECT false"))), Error::Kind::Backend},
        {"fewer columns", status_of(one<bool, bool>(select_on_server("SELECT true"))), Error::Kind::Backend},
        {"more columns", status_of(first<bool>(select_on_server("SELECT true, true"))), Error::Kind::Backend},
        {"null", status_of(first<std::string>(select_on_server("SELECT NULL::text"))), Error::Kind::Backend},
        {"wrong type", status_of(all<std::int32_t>(select_on_server("SELECT 1::int8"))), Error::Kind::Backend},
        {"text from bytea", status_of(one<std::string>(select_on_server("SELECT '\\x00'::bytea"))), Error::Kind::Backend},
        {"bytea from text", status_of(one<Bytea>(select_on_server("SELECT 'a'::text"))), Error::Kind::Backend},
        {"second row null", each<std::int32_t>(select_on_server("SELECT 1 UNION ALL SELECT NULL"),
                                               [&](std::int32_t) { ++handed; }),
         Error::Kind::Backend},
        {"infinite time", status_of(one<Timestamp>(select_on_server("SELECT 'infinity'::timestamptz"))), Error::Kind::Backend},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_FALSE(c.outcome);
        EXPECT_EQ(c.outcome.error().kind(), c.kind);
    }
    EXPECT_EQ(handed, 1);  // rows before the bad one were handed on
}

}  // namespace
}  // namespace kelto::pg
