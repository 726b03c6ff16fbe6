/*
 * Checks the migration parsing rules without a database. It covers the SQL statement splitter with
 * its quote, dollar-body and comment handling, dollar-quote tag reading, the @transactional header
 * directive, checksums over trimmed text and the pinned list of embedded migrations. The embedded
 * texts are also checked for how v001 and v002 relate.
 */
#include <gtest/gtest.h>

#include "common/keys.hpp"
#include "pg/migrations/migration.hpp"

namespace kelto::pg {
namespace {

// Semicolons inside single quotes or inside a $fn$ body do not split. A trailing comment becomes
// its own piece, which is_comment_only marks.
TEST(MigrationRulesTest, SplitterRespectsQuotesDollarBodiesAndComments) {
    const std::string text =
        "SELECT 'a;b';\n"
        "SELECT $fn$ x; y $fn$;\n"
        "-- trailing comment; with a semicolon\n";
    auto pieces = split_sql_statements(text);
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[0], "SELECT 'a;b'");
    EXPECT_EQ(pieces[1], "SELECT $fn$ x; y $fn$");
    EXPECT_EQ(pieces[2], "-- trailing comment; with a semicolon");
    EXPECT_FALSE(is_comment_only(pieces[0]));
    EXPECT_TRUE(is_comment_only(pieces[2]));
}

TEST(MigrationRulesTest, SplitterTable) {
    struct Row { const char* sql; std::vector<std::string> want; };
    // Empty statements are dropped, and doubled quotes stay inside the string. $1 is a parameter
    // and not a tag, so its statement ends at the semicolon. A body opened by $a$ closes only at
    // $a$, so $b$ inside it changes nothing. A line comment runs to its newline, and tags may hold
    // non-ASCII bytes.
    const Row rows[] = {
        {"SELECT 1;;;", {"SELECT 1"}},
        {"", {}},
        {"  ;  ; ", {}},
        {"SELECT 'it''s; fine'; SELECT 2", {"SELECT 'it''s; fine'", "SELECT 2"}},
        {"SELECT $1; SELECT 2", {"SELECT $1", "SELECT 2"}},
        {"SELECT $$a;b$$; SELECT 3", {"SELECT $$a;b$$", "SELECT 3"}},
        {"SELECT $a$ $b$ ; $a$; X", {"SELECT $a$ $b$ ; $a$", "X"}},
        {"/* a; b */ SELECT 1; SELECT 2", {"/* a; b */ SELECT 1", "SELECT 2"}},
        {"SELECT '--'; SELECT 2", {"SELECT '--'", "SELECT 2"}},
        {"SELECT 1 -- c; d\n; SELECT 2", {"SELECT 1 -- c; d", "SELECT 2"}},
        {"SELECT $t\xc3\xa9$ ; $t\xc3\xa9$; Z", {"SELECT $t\xc3\xa9$ ; $t\xc3\xa9$", "Z"}},
    };
    for (const auto& r : rows) EXPECT_EQ(split_sql_statements(r.sql), r.want) << r.sql;
}

TEST(MigrationRulesTest, DollarTagReading) {
    // A tag is returned with both dollar signs. The result is empty when no closing $ follows, or
    // when a digit follows the $, as in $1.
    EXPECT_EQ(read_dollar_quote_tag("$$", 0), "$$");
    EXPECT_EQ(read_dollar_quote_tag("$abc$ x", 0), "$abc$");
    EXPECT_EQ(read_dollar_quote_tag("$1 ", 0), "");
    EXPECT_EQ(read_dollar_quote_tag("$abc", 0), "");
    EXPECT_EQ(read_dollar_quote_tag("x", 0), "");
}

TEST(MigrationRulesTest, HeaderDirective) {
    struct Row { const char* text; bool transactional; };
    // The directive counts only in the leading header. false, NO and 0 turn transactions off
    // whatever the case, but off does not. A later directive overrides an earlier one, CRLF line
    // ends are accepted, and so are extra leading dashes. A directive after SQL is ignored.
    const Row rows[] = {
        {"SELECT 1", true},
        {"\n\n-- @transactional =false\nSELECT 1", false},
        {"-- @transactional = NO\nSELECT 1", false},
        {"---- @transactional 0\nSELECT 1", false},
        {"-- @transactional\nSELECT 1", true},
        {"-- @transactional = off\nSELECT 1", true},
        {"-- @transactional = false\n-- @transactional = true\nSELECT 1", true},
        {"SELECT 1;\n-- @transactional = false\n", true},
        {"\r\n-- @transactional = false\r\nSELECT 1", false},
    };
    for (const auto& r : rows) EXPECT_EQ(parse_migration("v", r.text).transactional, r.transactional) << r.text;

    std::string late;
    for (int i = 0; i < 20; ++i) late += "-- filler\n";
    late += "-- @transactional = false\nSELECT 1";
    EXPECT_TRUE(parse_migration("v", late).transactional);  // line 21 is past the header
}

TEST(MigrationRulesTest, ChecksumCoversTrimmedText) {
    // Surrounding whitespace is trimmed before the checksum is taken, so a and b match while c,
    // one byte different, does not.
    auto a = parse_migration("v", "  SELECT 1; -- note\n\n");
    auto b = parse_migration("v", "SELECT 1; -- note");
    auto c = parse_migration("v", "SELECT 1; -- note!");
    EXPECT_EQ(a.sql, "SELECT 1; -- note");
    EXPECT_EQ(a.checksum(), b.checksum());
    EXPECT_NE(a.checksum(), c.checksum());
}

TEST(MigrationRulesTest, EmbeddedMigrationsArePinned) {
    // Once applied to a database these texts can never change: a changed byte
    // makes every existing installation refuse to start.
    auto migrations = embedded_migrations();
    // The count, order, versions and checksums are fixed. Each embedded migration must also be
    // transactional and contain no '$'.
    ASSERT_EQ(migrations.size(), 4u);
    EXPECT_EQ(migrations[0].version, "v001_schema");
    EXPECT_EQ(migrations[1].version, "v002_drop_backoff");
    EXPECT_EQ(migrations[2].version, "v003_one_time_tokens");
    EXPECT_EQ(migrations[3].version, "v004_rows_updated_in_place");
    EXPECT_EQ(migrations[0].checksum(), "6aaff99483ef42e5a7acf36689e70ff394e03ada1e6b6733e94066a4545394f5");
    EXPECT_EQ(migrations[1].checksum(), "9fdd7884831f671f61ab37b8d62d71a799c239ecd15e8e4e10cbb3db1e021d89");
    EXPECT_EQ(migrations[2].checksum(), "fd13da0f590baa9bd49558c50944e0f08f461d6bbddd03c913103b3b4c5ab05e");
    EXPECT_EQ(migrations[3].checksum(), "0a99d236f6fb206bbcbbaa4ee9974c73a3b55cd31d689fe9aa3cc8f7e80c1d5f");
    for (const auto& m : migrations) {
        EXPECT_TRUE(m.transactional) << m.version;
        EXPECT_EQ(m.sql.find('$'), std::string::npos) << m.version;
    }
}

// v002 holds exactly two statements that are not comment-only, and v001 holds exactly two
// statements that mention backoff.
TEST(MigrationRulesTest, V001CreatesWhatV002Drops) {
    auto m = embedded_migrations();
    auto v001 = split_sql_statements(m[0].sql);
    auto v002 = split_sql_statements(m[1].sql);
    std::size_t real = 0;
    for (const auto& s : v002)
        if (!is_comment_only(s)) ++real;
    EXPECT_EQ(real, 2u);
    int backoff_columns = 0;
    for (const auto& s : v001)
        if (s.find("backoff") != std::string::npos) ++backoff_columns;
    EXPECT_EQ(backoff_columns, 2);  // kelto_jobs and kelto_schedules
}

}  // namespace
}  // namespace kelto::pg
