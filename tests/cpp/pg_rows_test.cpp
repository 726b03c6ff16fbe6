// The row readers on results of a real server: exact names, accepted types,
// NULLs and undecodable values, and what map_db_error makes of failures; the
// typed readers of whole rows (row_reader.hpp) on the same results.
#include <gtest/gtest.h>

#include <string>

#include "common/db_error.hpp"
#include "pg/row_reader.hpp"
#include "support/pg_support.hpp"

namespace kelto::pg {
namespace {

using namespace std::string_literals;

asio::awaitable<DbResult<Rows>> select(std::string url, std::string sql) {
    auto settings = make_connect_settings(url, "kelto", "");
    if (!settings) co_return std::move(settings).error();
    auto conn = co_await Connection::connect(std::move(*settings));
    if (!conn) co_return std::move(conn).error();
    co_return co_await (*conn)->query(std::move(sql));
}

class PgRowsTest : public ::testing::Test {
protected:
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
        ASSERT_TRUE(rows) << test::failure_text(rows.error());
        rows_ = std::move(*rows);
        ASSERT_EQ(rows_.size(), 1);
    }
    Row row() const { return rows_[0]; }
    Rows rows_;
};

TEST_F(PgRowsTest, ReadsEachTypeByExactName) {
    EXPECT_EQ(*row_get_text(row(), "key"), "k1");
    EXPECT_EQ(*row_get_text(row(), "vc"), "x");
    EXPECT_EQ(*row_get_size(row()), 12);
    EXPECT_EQ(*row_get_bytea(row(), "data"), "\0\xff"s);
    EXPECT_TRUE(*row_get_bool(row(), "flag"));
    EXPECT_EQ(uuid_to_string(*row_get_uuid(row(), "id")), "00112233-4455-6677-8899-aabbccddeeff");
    // 2024-02-29 22:59:59.5 UTC
    EXPECT_EQ(row_get_timestamp(row(), "last_modified")->time_since_epoch().count(), 1709247599'500000LL);
    auto meta = row_get_metadata(row());
    ASSERT_TRUE(meta);
    EXPECT_EQ(*meta, (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
    EXPECT_EQ(*row_get_text_at(row()), "k1");
}

template <class T>
std::optional<DbFailure> failure_of(DbResult<T> r) {
    if (r) return std::nullopt;
    return std::move(r).error();
}

TEST_F(PgRowsTest, FailuresAreDatabaseErrorsNamingTheColumn) {
    struct Case {
        const char* what;
        std::optional<DbFailure> failure;
        const char* mentions;
    } cases[] = {
        {"missing column", failure_of(row_get_text(row(), "nope")), "nope"},
        {"case differs", failure_of(row_get_int64(row(), "SIZE")), "SIZE"},
        {"null", failure_of(row_get_timestamp(row(), "gone")), "gone"},
        {"wrong type", failure_of(row_get_int64(row(), "key")), "key"},
        {"text from bytea", failure_of(row_get_text(row(), "data")), "data"},
        {"infinite time", failure_of(row_get_timestamp(row(), "forever")), "forever"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(c.failure.has_value());
        EXPECT_EQ(c.failure->kind, DbFailure::Kind::Other);
        EXPECT_NE(c.failure->message.find(c.mentions), std::string::npos) << c.failure->message;
        Error e = map_db_error(*c.failure);
        EXPECT_EQ(e.display(), "backend error: database error");
        EXPECT_FALSE(e.retryable());
    }
}

TEST_F(PgRowsTest, NullableReadersYieldNothingForNull) {
    EXPECT_EQ(*row_get_opt_timestamp(row(), "gone"), std::nullopt);
    EXPECT_EQ(*row_get_opt_text(row(), "key"), std::optional<std::string>("k1"));
    EXPECT_FALSE(row_get_opt_text(row(), "missing"));  // absent column still fails
}

TEST_F(PgRowsTest, SizeColumnWithOtherCaseIsNotFound) {
    Rows only_upper = kelto::test::block_on(select(*kelto::test::test_server_url(), "SELECT 5::int8 AS \"Size\"")).value();
    EXPECT_FALSE(row_get_size(only_upper[0]));
    EXPECT_EQ(*row_get_int64(only_upper[0], "Size"), 5);
}

TEST_F(PgRowsTest, MetadataFromJsonAndJsonbAlike) {
    Rows json = kelto::test::block_on(select(*kelto::test::test_server_url(), "SELECT '{\"a\": \"1\"}'::json AS metadata")).value();
    Rows jsonb = kelto::test::block_on(select(*kelto::test::test_server_url(), "SELECT '{\"a\": \"1\"}'::jsonb AS metadata")).value();
    EXPECT_EQ(*row_get_metadata(json[0]), *row_get_metadata(jsonb[0]));
    Rows bad = kelto::test::block_on(select(*kelto::test::test_server_url(), "SELECT '{\"a\": 1}'::jsonb AS metadata")).value();
    auto m = row_get_metadata(bad[0]);
    ASSERT_FALSE(m);
    EXPECT_EQ(map_db_error(m.error()).kind(), Error::Kind::Backend);
    Rows arr = kelto::test::block_on(select(*kelto::test::test_server_url(), "SELECT '[]'::jsonb AS metadata")).value();
    EXPECT_FALSE(row_get_metadata(arr[0]));
}

TEST_F(PgRowsTest, PositionalReadersNeedAColumn) {
    Rows none = kelto::test::block_on(select(*kelto::test::test_server_url(), "SELECT")).value();
    ASSERT_EQ(none.size(), 1);
    EXPECT_FALSE(row_get_text_at(none[0]));
    EXPECT_FALSE(row_get_uuid(none[0]));
    EXPECT_FALSE(single_row(Rows()));
}

// --- whole rows, by position ------------------------------------------------

DbResult<Rows> select_on_server(std::string sql) {
    return kelto::test::block_on(select(*kelto::test::test_server_url(), std::move(sql)));
}

template <class T>
Status status_of(Result<T> r) {
    if (!r) return std::move(r).error();
    return ok();
}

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
    EXPECT_EQ(last_modified.time_since_epoch().count(), 1709247599'500000LL);
    EXPECT_EQ(uuid_to_string(id), "00112233-4455-6677-8899-aabbccddeeff");
    EXPECT_EQ(metadata, R"({"a": "1", "b": "2"})");
}

TEST_F(PgRowsTest, RowReadersOfOneColumnYieldTheValueAndOfNoneNothing) {
    Result<std::int64_t> one_value = one<std::int64_t>(select_on_server("SELECT 7::int4"));
    EXPECT_EQ(*one_value, 7);
    Result<std::tuple<std::int64_t, std::optional<std::string>>> pair =
        one<std::int64_t, std::optional<std::string>>(select_on_server("SELECT 7::int2, NULL::text"));
    EXPECT_EQ(*pair, std::make_tuple(std::int64_t{7}, std::optional<std::string>()));

    EXPECT_EQ(*first<std::string>(select_on_server("SELECT 'a'::text WHERE false")), std::nullopt);
    EXPECT_EQ(*first<std::string>(select_on_server("SELECT 'a'::text UNION ALL SELECT 'b'")), "a");
    EXPECT_EQ(*all<std::int64_t>(select_on_server("SELECT generate_series(1, 3)")),
              (std::vector<std::int64_t>{1, 2, 3}));
    std::vector<std::string> seen;
    auto take = [&](std::int32_t n, std::string s) { seen.push_back(std::to_string(n) + s); };
    ASSERT_TRUE((each<std::int32_t, std::string>(select_on_server("SELECT 1, 'x'::text UNION ALL SELECT 2, 'y'"), take)));
    EXPECT_EQ(seen, (std::vector<std::string>{"1x", "2y"}));

    EXPECT_EQ(*any_row(select_on_server("SELECT 1 WHERE false")), false);
    EXPECT_EQ(*any_row(select_on_server("SELECT 1")), true);
    EXPECT_EQ(*affected(select_on_server("SELECT generate_series(1, 4)")), 4);
    EXPECT_TRUE(done(select_on_server("SELECT 1 WHERE false")));
}

// Every way a read can fail comes out of one path, already mapped: a failed
// statement as map_db_error maps it, the rest as a database error.
TEST_F(PgRowsTest, RowReadersFailMappedOnEveryWay) {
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
