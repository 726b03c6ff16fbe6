// A connection string's password never appears in a message: not in the
// parser's complaints, not in connection failures, not in configuration
// errors, whatever way the string is malformed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/url_redaction.hpp"
#include "config/config.hpp"
#include "support/pg_support.hpp"

namespace kelto {
namespace {

constexpr const char* kMarker = "S3cr3tPw";

// Every form of the marker a message could leak: whole, and long pieces.
void expect_no_secret(const std::string& text) {
    for (const char* piece : {"S3cr3tPw", "S3cr3t", "3cr3tP", "cr3tPw"})
        EXPECT_EQ(text.find(piece), std::string::npos) << "leaks '" << piece << "': " << text;
}

TEST(UrlRedactionTest, FindsThePasswordInEveryShapeOfConnectionString) {
    struct Case {
        std::string conninfo;
        std::string message;  // what a parser might say about it
    } cases[] = {
        {"postgresql://u:S3cr3tPw@h/db", "bad: S3cr3tPw"},
        {"postgres://u:S3cr3tPw%zz@h/db", "invalid percent-encoded token: \"S3cr3tPw%zz\""},
        {"postgresql://u:S3cr3t%50w@h/db", "decoded S3cr3tPw, raw S3cr3t%50w"},
        {"POSTGRESQL://u:S3cr3tPw@h/db", "S3cr3tPw"},
        {"postgresql://u:S3cr3tPw/x@h/db", "invalid integer value \"S3cr3tPw\" for connection option \"port\""},
        {"postgresql://u:p@ss:S3cr3tPw@h/db", "ss:S3cr3tPw"},
        {"postgresql://h/db?sslmode=require&password=S3cr3tPw=x", "in URI query parameter: \"password=S3cr3tPw=x\""},
        {"postgresql://h/db?password=S3cr3t%50w", "S3cr3tPw"},
        {"host=h password=S3cr3tPw dbname=x", "S3cr3tPw"},
        {"host=h password = 'S3cr3t\\'Pw' dbname=x", "S3cr3t'Pw and 'S3cr3t\\'Pw'"},
        {"host=h password='S3cr3tPw", "unterminated quoted string in connection info string: 'S3cr3tPw"},
        {"host=h sslpassword=S3cr3tPw", "S3cr3tPw"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.conninfo);
        auto redacted = redact_connection_string(c.message, c.conninfo);
        EXPECT_NE(redacted.find(kRedacted), std::string::npos) << redacted;
        expect_no_secret(redacted);
    }
    // Nothing to hide: the text stays as it is.
    EXPECT_EQ(redact_connection_string("connection refused", "postgresql://u@h/db"), "connection refused");
    EXPECT_EQ(redact_connection_string("host h", "host=h dbname=x"), "host h");
}

TEST(UrlRedactionTest, MasksAreNeverMaskedAgainAndOverlapsHideBothSecrets) {
    struct Case {
        std::string text;
        std::vector<std::string> secrets;
        std::string expected;
    } cases[] = {
        // A password of '*', listed once per form it was found in: each copy
        // used to triple every mask already written.
        {"password=* sslpassword=*", {"*", "*", "*", "*", "*", "*"}, "password=*** sslpassword=***"},
        {"pw=** and **", {"**", "*", "**"}, "pw=*** and ***"},
        // Overlapping secrets: the longer one first used to leave the
        // shorter one's head in the text ("a***" for "abcd").
        {"abcd", {"bcd", "ab"}, "***"},
        {"x abcab y", {"abc", "cab"}, "x *** y"},
        // Adjacent occurrences are one mask; separate ones stay separate.
        {"pwpw pw", {"pw"}, "*** ***"},
        {"nothing here", {"secret", ""}, "nothing here"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(redact_secrets(c.text, c.secrets), c.expected);
    }
    // A connection string stuffed with '*' passwords: the message stays its
    // own size instead of growing threefold per copy.
    std::string conninfo;
    for (int i = 0; i < 20; ++i) conninfo += "password=* ";
    const std::string redacted = redact_connection_string(conninfo, conninfo);
    EXPECT_LE(redacted.size(), 3 * conninfo.size());
}

asio::awaitable<Result<std::shared_ptr<pg::Pool>>> open_pool(std::string url) {
    DatabaseConfig cfg;
    cfg.url = std::move(url);
    cfg.acquire_timeout = Duration::seconds(5);
    co_return co_await pg::connect_pool(std::move(cfg));
}

TEST(UrlRedactionTest, NoPoolFailureEchoesThePassword) {
    std::vector<std::string> urls = {
        "postgresql://postgres:S3cr3tPw%zz@127.0.0.1:5432/postgres",    // bad percent-encoding
        "postgresql://postgres:S3cr3tPw@127.0.0.1:notaport/postgres",   // bad port
        "postgresql://postgres:S3cr3tPw@127.0.0.1:5432/postgres?bogus=1",  // unknown parameter
        "postgresql://postgres:S3cr3t/Pw@127.0.0.1:5432/postgres",      // a '/' the parser cuts at
        "postgresql://127.0.0.1:5432/postgres?password=S3cr3tPw=x",     // a second '=' in the query
        "postgresql://postgres:S3cr3tPw@127.0.0.1:1/postgres",          // nothing listening
        "postgresql://postgres:S3cr3tPw@no-such-host.invalid/postgres",  // unknown host
        "host=127.0.0.1 port=1 password='S3cr3tPw",                      // unterminated quote
        "host=127.0.0.1 port=1 password=S3cr3tPw bogus=1",               // unknown keyword
    };
    if (auto server = kelto::test::test_server_url()) {
        // The server refuses the password.
        std::string wrong = *server;
        auto at = wrong.find('@');
        auto colon = wrong.rfind(':', at);
        wrong.replace(colon + 1, at - colon - 1, kMarker);
        urls.push_back(wrong);
    }
    for (const auto& url : urls) {
        SCOPED_TRACE(url);
        auto pool = kelto::test::block_on(open_pool(url));
        ASSERT_FALSE(pool);
        EXPECT_EQ(pool.error().kind(), Error::Kind::Config);
        expect_no_secret(pool.error().display());
    }
}

TEST(UrlRedactionTest, ConfigurationErrorsDoNotEchoThePassword) {
    const std::string texts[] = {
        // An unterminated reference inside the URL.
        "[postgres]\nurl = \"postgresql://u:S3cr3tPw${@h/db\"\n",
        // A URL where another type belongs.
        "[postgres]\nembedded = \"postgresql://u:S3cr3tPw@h/db\"\n",
        "[postgres]\nmax_connections = \"host=h password=S3cr3tPw\"\n",
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        auto cfg = Config::from_toml(text);
        ASSERT_FALSE(cfg);
        expect_no_secret(cfg.error().display());
    }
}

}  // namespace
}  // namespace kelto
