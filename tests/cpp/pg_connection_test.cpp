// The connection adapter against a real server: parameters and results in
// binary form, server errors and their SQLSTATE, connect failures.
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "common/db_error.hpp"
#include "pg/connection.hpp"
#include "pg/libpq_failure.hpp"
#include "pg/row_reader.hpp"
#include "support/pg_support.hpp"

namespace kelto::pg {
namespace {

using namespace std::string_literals;
using kelto::test::block_on;

// Builds connect settings from `url`, with "kelto" as the application name and no extra server
// options, and connects with no deadline argument. A settings failure, such as an unknown URL
// parameter, is returned without any connect attempt.
asio::awaitable<DbResult<std::unique_ptr<Connection>>> open(std::string url) {
    auto settings = make_connect_settings(url, "kelto", "");
    if (!settings) co_return std::move(settings).error();
    co_return co_await Connection::connect(std::move(*settings));
}

// Runs `sql` with `params` on a fresh connection.
asio::awaitable<DbResult<Rows>> run_once(std::string url, std::string sql, Params params) {
    // Each call opens its own connection, and the `unique_ptr` closes it when the coroutine
    // returns, so no session state carries over from one test to the next.
    auto conn = co_await open(url);
    if (!conn) co_return std::move(conn).error();
    co_return co_await (*conn)->query(std::move(sql), std::move(params));
}

// Sends raw bytes as a bytea parameter and reads them back, along with the server's own count of
// the bytes.
TEST(PgConnectionTest, ByteaWithNulBytesRoundTripsExactly) {
    KELTO_PG_URL_OR_SKIP(url);
    // The `s` suffix keeps every embedded NUL: \0, a, \0, \0, b, \xff, \0 makes 7 bytes. A plain
    // char literal would stop at the first \0 and give an empty string.
    const std::string value = "\0a\0\0b\xff\0"s;
    auto rows = block_on(run_once(url, "SELECT $1::bytea AS v, length($1::bytea) AS n", {Param::bytes(value)}));
    ASSERT_TRUE(rows) << test::failure_text(rows.error());
    ASSERT_EQ(rows->size(), 1);
    EXPECT_EQ(*read_column<Bytea>((*rows)[0], 0), value);
    // length() of a bytea is an int4 on the server; reading it as int64 depends on the widening
    // that the typed-parameter test also checks.
    EXPECT_EQ(*read_column<std::int64_t>((*rows)[0], 1), 7);
}

// The temp table belongs to this session only and goes away with the connection. A failure at any
// step is returned at once, so the last query runs only if the create and the insert both
// succeeded.
asio::awaitable<DbResult<Rows>> store_and_read_back(std::string url, std::string value) {
    auto conn = co_await open(url);
    if (!conn) co_return std::move(conn).error();
    auto made = co_await (*conn)->execute("CREATE TEMP TABLE blobs (k text PRIMARY KEY, v bytea NOT NULL)");
    if (!made) co_return std::move(made).error();
    // The key goes as a plain std::string and the value as Param::bytes. Text cannot carry the
    // NULs in `value`, as the refused-text test shows.
    auto put = co_await (*conn)->query("INSERT INTO blobs (k, v) VALUES ($1, $2)", "key"s, Param::bytes(value));
    if (!put) co_return std::move(put).error();
    co_return co_await (*conn)->query("SELECT v FROM blobs WHERE k = $1", "key"s);
}

TEST(PgConnectionTest, ByteaStoredInATableKeepsEveryByte) {
    KELTO_PG_URL_OR_SKIP(url);
    std::string value;
    // All 256 byte values, then 100000 zeros: 100256 bytes in all.
    for (int i = 0; i < 256; ++i) value.push_back(static_cast<char>(i));
    value += std::string(100000, '\0');  // large enough to need several socket writes
    auto rows = block_on(store_and_read_back(url, value));
    ASSERT_TRUE(rows) << test::failure_text(rows.error());
    auto got = read_row<Bytea>((*rows)[0]);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), value.size());
    // EXPECT_TRUE reports only the expression on failure, so a mismatch does not print two values
    // of about 100 kB each.
    EXPECT_TRUE(*got == value);
}

TEST(PgConnectionTest, TextWithNulIsRefusedNotCut) {
    KELTO_PG_URL_OR_SKIP(url);
    // The literal keeps its NUL because of the `s` suffix, so the parameter holds all 5
    // characters.
    auto rows = block_on(run_once(url, "SELECT $1::text AS v", {"ab\0cd"s}));
    ASSERT_FALSE(rows);
    // The parameter is rejected as Unsendable instead of being cut at the NUL to "ab".
    EXPECT_EQ(rows.error().kind, DbFailure::Kind::Unsendable);
    // The caller's input to change, not a failing database.
    EXPECT_EQ(map_db_error(rows.error()).kind(), Error::Kind::Invalid);
}

TEST(PgConnectionTest, TypedParametersRoundTrip) {
    KELTO_PG_URL_OR_SKIP(url);
    // The 16 bytes are compared with the server's binary uuid and with its text form, which the
    // `$5::text` column gives.
    const Uuid id{0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    // Microseconds from the Unix epoch, as the expected text form shows: 1,700,000,000 s plus
    // 123456 µs.
    const Timestamp when{std::chrono::microseconds(1'700'000'000'123'456LL)};
    // Columns 0 to 10 are, in order: big, small, flag, x, id, at, absent, doc, inferred, id_text,
    // at_text. `$5` and `$6` are each used twice, so the binary and text forms of one value can be
    // compared.
    auto rows = block_on(run_once(url,
                                  "SELECT $1::int8 AS big, $2::int4 AS small, $3::bool AS flag, $4::float8 AS x, "
                                  "$5::uuid AS id, $6::timestamptz AS at, $7::text AS absent, $8::jsonb AS doc, "
                                  "$9 AS inferred, $5::text AS id_text, $6::timestamptz::text AS at_text",
                                  {Param::int64(-9'000'000'000'000'000'000LL), 42, true, 2.5, Param::uuid(id),
                                   Param::timestamp(when), Param(std::optional<std::string>()),
                                   Param::json(R"({"a": "b"})"), "plain"}));
    ASSERT_TRUE(rows) << test::failure_text(rows.error());
    Row row = (*rows)[0];
    // The value must be passed through Param::int64; it fits in int64, whose minimum is about
    // -9.22e18.
    EXPECT_EQ(*read_column<std::int64_t>(row, 0), -9'000'000'000'000'000'000LL);
    EXPECT_EQ(*read_column<std::int32_t>(row, 1), 42);
    EXPECT_EQ(*read_column<std::int64_t>(row, 1), 42);  // widening is fine
    EXPECT_TRUE(*read_column<bool>(row, 2));
    EXPECT_EQ(*read_column<double>(row, 3), 2.5);
    EXPECT_EQ(*read_column<Uuid>(row, 4), id);
    // uuid_to_string must agree with the server's own text form of the same uuid.
    EXPECT_EQ(*read_column<std::string>(row, 9), uuid_to_string(id));
    EXPECT_EQ(*read_column<Timestamp>(row, 5), when);
    // The "+00" in this string means the server's session time zone must be UTC. The fraction
    // shows that all six digits of the microseconds survive.
    EXPECT_EQ(*read_column<std::string>(row, 10), "2023-11-14 22:13:20.123456+00");
    // The null parameter comes back as SQL NULL, and it is read as an empty optional, not as an
    // error.
    EXPECT_EQ(*read_column<std::optional<std::string>>(row, 6), std::nullopt);
    // The input already has the spacing that jsonb uses when it prints text, so the comparison
    // holds even though the server reparses the document.
    EXPECT_EQ(*read_column<Json>(row, 7), R"({"a": "b"})");
    // `$9` has no cast, so the server infers its type; it comes back readable as a string.
    EXPECT_EQ(*read_column<std::string>(row, 8), "plain");
}

// Gathers exactly five entries in a fixed order: duplicate key, syntax error, statement timeout, a
// division by zero in a several-statement string, and a health marker. A statement that fails to
// raise its error is recorded as "no error", so the later entries keep their positions. If the
// connect fails, the vector holds only that one failure.
asio::awaitable<std::vector<DbFailure>> server_errors(std::string url) {
    std::vector<DbFailure> out;
    auto conn = co_await open(url);
    if (!conn) {
        out.push_back(std::move(conn).error());
        co_return out;
    }
    Connection& c = **conn;
    (void)co_await c.execute("CREATE TEMP TABLE uniq (k text PRIMARY KEY)");
    (void)co_await c.query("INSERT INTO uniq VALUES ($1)", "a"s);
    // The second insert of "a" breaks the primary key.
    auto dup = co_await c.query("INSERT INTO uniq VALUES ($1)", "a"s);
    out.push_back(dup ? DbFailure::other("no error") : dup.error());
    auto syntax = co_await c.query("SELEKT 1");
    out.push_back(syntax ? DbFailure::other("no error") : syntax.error());
    (void)co_await c.execute("SET statement_timeout = 50");
    // The 50 ms statement_timeout cuts the 5 s sleep short, and the server cancels the statement.
    auto slow = co_await c.query("SELECT pg_sleep(5)");
    out.push_back(slow ? DbFailure::other("no error") : slow.error());
    // Runs several statements in one string through execute. The error from the middle statement
    // must be reported, and the statement after it must not leave the connection busy.
    auto multi = co_await c.execute("SET statement_timeout = 0; SELECT 1/0; SELECT 1");
    out.push_back(multi ? DbFailure::other("no error") : multi.error());
    // After all these the connection still works and is idle.
    auto fine = co_await c.query("SELECT $1::int4 + 1 AS v", 1);
    // Health is folded into the message, "ok" or "broken", which the test checks last. The
    // connection must answer a query and also report itself idle.
    out.push_back(fine && *read_row<std::int32_t>((*fine)[0]) == 2 && c.is_idle() ? DbFailure::other("ok")
                                                                             : DbFailure::other("broken"));
    co_return out;
}

TEST(PgConnectionTest, ServerErrorsCarryTheirSqlstateAndMapByIt) {
    KELTO_PG_URL_OR_SKIP(url);
    auto errors = block_on(server_errors(url));
    // When the connect failed, the size check fails and errors[0] is that connect failure, so it
    // is the one printed.
    ASSERT_EQ(errors.size(), 5u) << test::failure_text(errors[0]);
    struct Case {
        const char* sqlstate;
        Error::Kind mapped;
    } cases[] = {{"23505", Error::Kind::Backend}, {"42601", Error::Kind::Backend}, {"57014", Error::Kind::Unavailable},
                 {"22012", Error::Kind::Backend}};
    // Only the first four entries are server errors; the fifth is the health marker.
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(cases[i].sqlstate);
        EXPECT_EQ(errors[i].kind, DbFailure::Kind::Server);
        EXPECT_EQ(errors[i].sqlstate, std::optional<std::string>(cases[i].sqlstate));
        Error e = map_db_error(errors[i]);
        EXPECT_EQ(e.kind(), cases[i].mapped);
        // An error is retryable exactly when it maps to Unavailable. Here that is only the
        // cancelled statement, 57014.
        EXPECT_EQ(e.retryable(), cases[i].mapped == Error::Kind::Unavailable);
    }
    // The message is the server's primary text. It has no severity or SQLSTATE before it, since it
    // must start at position 0.
    EXPECT_EQ(errors[0].message.find("duplicate key value"), 0u) << errors[0].message;
    EXPECT_EQ(errors[4].message, "ok");
}

TEST(PgConnectionTest, ConnectFailuresAreClassified) {
    KELTO_PG_URL_OR_SKIP(url);
    // Wrong password: the server's refusal with its SQLSTATE and primary text.
    std::string bad = url;
    auto at = bad.find('@');
    auto colon = bad.rfind(':', at);
    bad.replace(colon + 1, at - colon - 1, "wrong");
    auto refused = block_on(open(bad));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, DbFailure::Kind::Server);
    EXPECT_EQ(refused.error().sqlstate, std::optional<std::string>("28P01"));
    // The expected text names the user "postgres", so the test server's URL must use that user.
    EXPECT_EQ(refused.error().message, "password authentication failed for user \"postgres\"");

    // Nothing listening: an I/O failure named by its kind.
    auto nobody = block_on(open("postgresql://postgres:x@127.0.0.1:1/postgres"));
    ASSERT_FALSE(nobody);
    EXPECT_EQ(nobody.error().kind, DbFailure::Kind::Io);
    // The message is the short lowercase kind, not libpq's full text.
    EXPECT_EQ(nobody.error().message, "connection refused");
    EXPECT_EQ(map_db_error(nobody.error()).kind(), Error::Kind::Unavailable);
}

// Parses libpq's connect error texts without a server. The cases are: a FATAL with its SQLSTATE in
// verbose form, the same refusal on two addresses, a FATAL without a code, and a resolver failure.
TEST(PgConnectionTest, ClassifiesLibpqConnectTexts) {
    struct Case {
        std::string text;
        DbFailure::Kind kind;
        std::optional<std::string> sqlstate;
        std::string message;
    } cases[] = {
        {"connection to server at \"127.0.0.1\", port 5432 failed: FATAL:  57P03: the database system is starting "
         "up\nLOCATION:  ProcessStartupPacket, backend_startup.c:1\n",
         DbFailure::Kind::Server, "57P03", "the database system is starting up"},
        {"connection to server at \"localhost\" (::1), port 5432 failed: Connection refused\n\tIs the server "
         "running on that host and accepting TCP/IP connections?\nconnection to server at \"localhost\" "
         "(127.0.0.1), port 5432 failed: Connection refused\n\tIs the server running?\n",
         DbFailure::Kind::Io, std::nullopt, "connection refused"},
        {"connection to server at \"10.0.0.1\", port 5432 failed: FATAL:  database \"x\" does not exist\n",
         DbFailure::Kind::Server, std::nullopt, "database \"x\" does not exist"},
        {"could not translate host name \"nohost\" to address: Name or service not known\n", DbFailure::Kind::Other,
         std::nullopt, "could not translate host name \"nohost\" to address: Name or service not known"},
    };
    // Each case shows one rule. The SQLSTATE and the LOCATION line are stripped from the FATAL
    // text, and the repeated per-address refusals become one "connection refused". A FATAL without
    // a code still counts as Server, and text that is not recognized keeps its wording, without
    // the trailing newline, as Other.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        DbFailure f = classify_connect_failure(c.text);
        EXPECT_EQ(f.kind, c.kind);
        EXPECT_EQ(f.sqlstate, c.sqlstate);
        EXPECT_EQ(f.message, c.message);
    }
    // The server-side refusal during start-up is transient.
    EXPECT_EQ(map_db_error(classify_connect_failure(cases[0].text)).kind(), Error::Kind::Unavailable);
}

// A file descriptor closed with its scope.
struct Fd {
    // A negative value, such as a failed socket() or accept(), is never closed.
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Takes the port already in network byte order, so a value from bound_port can be passed straight
// through. Port 0 asks the kernel to choose one at bind.
sockaddr_in loopback(std::uint16_t port_in_network_order) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = port_in_network_order;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Returns sin_port as stored, in network byte order, with no ntohs, to match loopback.
std::uint16_t bound_port(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return a.sin_port;
}

TEST(PgConnectionTest, RecognisesASocketConnectedToItself) {
    // Bound to a port, then connected to that very port with nobody
    // listening: what the kernel's choice of local port can do to a client
    // that keeps connecting to a server that is down.
    Fd self{::socket(AF_INET, SOCK_STREAM, 0)};
    auto any = loopback(0);
    // Binding to port 0 gives a port chosen by the kernel, which is then read back.
    ASSERT_EQ(::bind(self.fd, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    auto own = loopback(bound_port(self.fd));
    // TCP lets a socket connect to its own bound address even with nothing listening, so this
    // connect succeeds.
    ASSERT_EQ(::connect(self.fd, reinterpret_cast<sockaddr*>(&own), sizeof own), 0);
    EXPECT_TRUE(connected_to_itself(self.fd));

    // An ordinary connection, on either end, and sockets not connected at all.
    Fd listener{::socket(AF_INET, SOCK_STREAM, 0)};
    ASSERT_EQ(::bind(listener.fd, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    // Backlog 1 is enough, since only one client connects.
    ASSERT_EQ(::listen(listener.fd, 1), 0);
    auto server = loopback(bound_port(listener.fd));
    Fd client{::socket(AF_INET, SOCK_STREAM, 0)};
    ASSERT_EQ(::connect(client.fd, reinterpret_cast<sockaddr*>(&server), sizeof server), 0);
    // The connect has already completed, so accept returns at once with the server end of the
    // pair.
    Fd accepted{::accept(listener.fd, nullptr, nullptr)};
    EXPECT_FALSE(connected_to_itself(client.fd));
    EXPECT_FALSE(connected_to_itself(accepted.fd));
    // A listening socket has no peer, and neither does a socket that was never connected; -1 is
    // not a descriptor at all.
    EXPECT_FALSE(connected_to_itself(listener.fd));
    Fd fresh{::socket(AF_INET, SOCK_STREAM, 0)};
    EXPECT_FALSE(connected_to_itself(fresh.fd));
    EXPECT_FALSE(connected_to_itself(-1));
}

TEST(PgConnectionTest, RefusesAnUnparsableUrl) {
    auto s = make_connect_settings("postgresql://h/db?nonsense=1", "kelto", "");
    ASSERT_FALSE(s);
    // The error message must name the parameter that was not recognized.
    EXPECT_NE(s.error().message.find("nonsense"), std::string::npos) << s.error().message;
}

TEST(PgConnectionTest, OurOptionsFollowTheUrlOptions) {
    // The URL's encoded options "%20" and "%3D" decode to a space and "=". The argument's options
    // are appended after the URL's own.
    auto s = make_connect_settings("postgresql://u@h/db?options=-c%20work_mem%3D64MB&application_name=other", "kelto",
                                   "-c lock_timeout=5000");
    ASSERT_TRUE(s);
    std::map<std::string, std::string> m(s->params.begin(), s->params.end());
    EXPECT_EQ(m["options"], "-c work_mem=64MB -c lock_timeout=5000");
    // The application name given as an argument replaces the URL's "other".
    EXPECT_EQ(m["application_name"], "kelto");
    EXPECT_EQ(m["client_encoding"], "UTF8");
    EXPECT_EQ(m["host"], "h");
}

TEST(PgConnectionTest, SettingsBoundEveryNetworkWait) {
    // The URL sets keepalives_idle and connect_timeout; every other network setting shown comes
    // from the defaults.
    auto s = make_connect_settings("postgresql://u@h/db?keepalives_idle=99&connect_timeout=3", "kelto", "");
    ASSERT_TRUE(s);
    std::map<std::string, std::string> m(s->params.begin(), s->params.end());
    // Keep-alives bound the waits of statements without a timeout; the URL's own values win.
    EXPECT_EQ(m["keepalives"], "1");
    EXPECT_EQ(m["keepalives_idle"], "99");
    EXPECT_EQ(m["keepalives_interval"], "5");
    EXPECT_EQ(m["keepalives_count"], "3");
    EXPECT_EQ(m["tcp_user_timeout"], "30000");
    // connect_timeout leaves the parameter list and becomes a Duration of its own.
    EXPECT_EQ(s->connect_timeout, Duration::seconds(3));
    // No Kerberos probe (and its fork-unsafe lock) unless the URL asks for it.
    EXPECT_EQ(m["gssencmode"], "disable");
    auto gss = make_connect_settings("postgresql://u@h/db?gssencmode=require", "kelto", "");
    ASSERT_TRUE(gss);
    std::multimap<std::string, std::string> g(gss->params.begin(), gss->params.end());
    // When the URL gives gssencmode, the default "disable" is not added as a second entry, which a
    // multimap would keep.
    EXPECT_EQ(g.count("gssencmode"), 1u);
    EXPECT_EQ(g.find("gssencmode")->second, "require");
    for (const char* url : {"postgresql://u@h/db", "postgresql://u@h/db?connect_timeout=0"}) {
        auto d = make_connect_settings(url, "kelto", "");
        ASSERT_TRUE(d);
        // Both an absent timeout and 0 become 10 s.
        EXPECT_EQ(d->connect_timeout, Duration::seconds(10)) << url;  // never unbounded
    }

    using std::chrono::milliseconds;
    // A zero timeout gives no wait limit at all.
    EXPECT_FALSE(statement_wait_limit(Duration::zero()));
    // The three points fit a grace equal to the timeout clamped to 250 ms to 2 s. 100 gives
    // 100+250, 1500 gives 1500+1500, and 15000 gives 15000+2000.
    EXPECT_EQ(statement_wait_limit(Duration::millis(100)), milliseconds(350));  // grace at least 250 ms
    EXPECT_EQ(statement_wait_limit(Duration::millis(1500)), milliseconds(3000));
    EXPECT_EQ(statement_wait_limit(Duration::seconds(15)), milliseconds(17000));  // grace at most 2 s
}

// Runs "SELECT 1" on a fresh connection with an empty parameter list and returns the value.
asio::awaitable<DbResult<std::int32_t>> one_via(std::string url) {
    auto rows = co_await run_once(url, "SELECT 1 AS v", {});
    if (!rows) co_return std::move(rows).error();
    co_return read_row<std::int32_t>((*rows)[0]);
}

TEST(PgConnectionTest, ConnectsThroughAHostName) {
    KELTO_PG_URL_OR_SKIP(url);
    // "localhost" is looked up before libpq sees it (libpq would do it on a
    // runtime worker); each of its addresses is tried in turn, as libpq would.
    auto named = url;
    // Looks for the loopback address right after the '@'. A URL with another host skips the test
    // instead of failing.
    auto at = named.find("@127.0.0.1:");
    if (at == std::string::npos) GTEST_SKIP() << "the test server is not on 127.0.0.1";
    named.replace(at + 1, 9, "localhost");
    auto one = block_on(one_via(named));
    ASSERT_TRUE(one) << test::failure_text(one.error());
    EXPECT_EQ(*one, 1);
}

// Passes an absolute steady_clock deadline, `within` from now, to connect.
asio::awaitable<DbResult<std::unique_ptr<Connection>>> open_by(std::string url, std::chrono::milliseconds within) {
    auto settings = make_connect_settings(url, "kelto", "");
    if (!settings) co_return std::move(settings).error();
    co_return co_await Connection::connect(std::move(*settings), std::chrono::steady_clock::now() + within);
}

TEST(PgConnectionTest, ConnectingEndsAtItsDeadline) {
    // A listener that never answers (the start-up packet waits forever).
    asio::io_context io;
    // The acceptor's constructor binds to a kernel-chosen port and listens. The kernel completes
    // the TCP handshake, but nothing ever reads the start-up packet.
    asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
    auto url = "postgresql://u:p@127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/db";
    auto start = std::chrono::steady_clock::now();
    auto conn = block_on(open_by(url, std::chrono::milliseconds(300)));
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().kind, DbFailure::Kind::Io);
    // The deadline expiring is reported as an I/O failure with the message "timeout expired".
    EXPECT_EQ(conn.error().message, "timeout expired");
    EXPECT_EQ(map_db_error(conn.error()).kind(), Error::Kind::Unavailable);
    // Only an upper bound is checked, so a loaded machine cannot make the test fail by being slow.
    EXPECT_LT(took, std::chrono::seconds(10));  // its 300 ms, not forever; the rest is room for a busy machine
}

// The session listens and then notifies itself on the same connection, so wait_notification must
// return a notification that arrived with or after that query's reply.
asio::awaitable<DbResult<Notification>> notify_self(std::string url) {
    auto conn = co_await open(url);
    if (!conn) co_return std::move(conn).error();
    auto listen = co_await (*conn)->execute("LISTEN kelto_test_channel");
    if (!listen) co_return std::move(listen).error();
    auto sent = co_await (*conn)->query("SELECT pg_notify('kelto_test_channel', $1)", "hello"s);
    if (!sent) co_return std::move(sent).error();
    co_return co_await (*conn)->wait_notification();
}

TEST(PgConnectionTest, DeliversNotifications) {
    KELTO_PG_URL_OR_SKIP(url);
    auto n = block_on(notify_self(url));
    ASSERT_TRUE(n) << test::failure_text(n.error());
    EXPECT_EQ(n->channel, "kelto_test_channel");
    EXPECT_EQ(n->payload, "hello");
}

// Takes a raw pointer, so the caller must keep the Connection alive until this coroutine ends.
asio::awaitable<DbResult<Notification>> wait_for(Connection* conn) { co_return co_await conn->wait_notification(); }

// Starts a notification wait on a channel that nothing notifies, cancels it, and then checks that
// the same connection still answers a query and reports itself idle.
asio::awaitable<std::pair<std::optional<DbFailure>, bool>> cancel_wait(std::string url) {
    auto conn = co_await open(url);
    if (!conn) co_return std::make_pair(std::optional<DbFailure>(std::move(conn).error()), false);
    Connection* c = conn->get();
    (void)co_await c->execute("LISTEN kelto_quiet_channel");
    asio::cancellation_signal signal;
    std::optional<DbFailure> failure;
    bool done = false;
    // The completion handler writes `done` and `failure` through references to this frame. The
    // wait loop below must therefore finish before the coroutine returns.
    asio::co_spawn(co_await asio::this_coro::executor, wait_for(c),
                   asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr, DbResult<Notification> n) {
                       done = true;
                       if (!n) failure = n.error();
                   }));
    // The 50 ms delay gives the spawned wait time to start before the signal arrives.
    co_await test::sleep_for(std::chrono::milliseconds(50));
    // A terminal cancellation of the waiting coroutine is expected to end the wait with "operation
    // cancelled".
    signal.emit(asio::cancellation_type::terminal);
    while (!done) co_await test::sleep_for(std::chrono::milliseconds(1));
    auto after = co_await c->query("SELECT 1 AS one");
    // The pair holds the wait's failure, if any, and whether the follow-up query succeeded with
    // the connection idle.
    co_return std::make_pair(failure, after && c->is_idle());
}

TEST(PgConnectionTest, CancelledNotificationWaitLeavesTheConnectionUsable) {
    KELTO_PG_URL_OR_SKIP(url);
    auto [failure, usable] = block_on(cancel_wait(url));
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->message, "operation cancelled");
    EXPECT_TRUE(usable);
}

// A worker alone in flight polls its socket for the reply for a short while
// before it waits in the reactor; replies that come after that window, or in
// more pieces than one read takes, must still be read whole, and leave the
// connection ready for the next statement.
struct ReplyCase {
    // A label, used only in fault messages.
    const char* what;
    const char* sql;
    // The expected number of characters in the single text column.
    std::int64_t length;
};

// Runs every case on one connection and follows each with a failing statement. Faults are
// collected instead of stopping, so one run reports them all; a connect failure becomes the only
// entry.
asio::awaitable<std::vector<std::string>> run_reply_cases(std::string url, std::vector<ReplyCase> cases) {
    std::vector<std::string> faults;
    auto conn = co_await open(url);
    if (!conn) co_return std::vector<std::string>{test::failure_text(conn.error())};
    for (const auto& c : cases) {
        auto rows = co_await (*conn)->query(c.sql);
        if (!rows) {
            faults.push_back(std::string(c.what) + ": " + test::failure_text(rows.error()));
            continue;
        }
        // Exactly one row is required; any other count is recorded as a wrong result.
        auto text = rows->size() == 1 ? read_row<std::string>((*rows)[0]) : DbResult<std::string>(DbFailure::other("rows"));
        if (!text || static_cast<std::int64_t>(text->size()) != c.length)
            faults.push_back(std::string(c.what) + ": wrong result");
        // The same connection answers the next statement, and a server error
        // met while polling is reported as such.
        auto failed = co_await (*conn)->query("SELECT 1 / (random() * 0)::int AS v");
        // A success, or an error with another SQLSTATE, is both a fault here.
        if (failed || failed.error().sqlstate != std::optional<std::string>("22012"))
            faults.push_back(std::string(c.what) + ": the division by zero after it was not reported");
    }
    co_return faults;
}

// pg_sleep returns void, and its text form is empty, so the sleeping cases keep lengths 3 and
// 8000000. The 5 ms sleep delays the reply, and 8000000 characters need many reads.
TEST(PgConnectionTest, RepliesThatComeLateOrInPiecesAreReadWhole) {
    KELTO_PG_URL_OR_SKIP(url);
    std::vector<ReplyCase> cases = {
        {"at once", "SELECT 'abc'::text AS v", 3},
        {"after the polling window", "SELECT (pg_sleep(0.005)::text || 'abc') AS v", 3},
        {"in many pieces", "SELECT repeat('x', 8000000) AS v", 8000000},
        {"late and in pieces", "SELECT (pg_sleep(0.005)::text || repeat('x', 8000000)) AS v", 8000000},
    };
    auto faults = block_on(run_reply_cases(url, cases));
    EXPECT_TRUE(faults.empty()) << ::testing::PrintToString(faults);
}

// A cached statement is prepared afresh once its plan is a few seconds old.
// Met first inside a failed transaction, where the server refuses to drop
// the old one, it must still leave the connection with one server statement
// per statement it runs, not one more each time.
asio::awaitable<DbResult<std::vector<std::int64_t>>> prepared_counts_across_a_renewal(std::string url) {
    // Expects two cached statements: add_one and the count query itself.
    auto opened = co_await open(url);
    if (!opened) co_return std::move(opened).error();
    Connection& conn = **opened;
    const std::string add_one = "SELECT $1::int8 + 1 AS v";
    const std::string count = "SELECT count(*)::int8 FROM pg_prepared_statements";
    std::vector<std::int64_t> counts;
    auto read_count = [&]() -> asio::awaitable<DbStatus> {
        auto rows = co_await conn.query(count);
        if (!rows) co_return std::move(rows).error();
        auto n = read_row<std::int64_t>((*rows)[0]);
        if (!n) co_return std::move(n).error();
        counts.push_back(*n);
        co_return Unit{};
    };
    for (int round = 0; round < 2; ++round) {
        auto ran = co_await conn.query(add_one, std::int64_t{1});
        if (!ran) co_return std::move(ran).error();
        if (auto counted = co_await read_count(); !counted) co_return std::move(counted).error();
        // Waits 2.2 s, long enough for add_one's plan to be due for renewal before its next run.
        asio::steady_timer aged(co_await asio::this_coro::executor, std::chrono::milliseconds(2200));
        co_await aged.async_wait(asio::use_awaitable);
        if (auto began = co_await conn.execute("BEGIN"); !began) co_return std::move(began).error();
        // The division fails the transaction; if execute succeeds instead, that is itself the
        // failure.
        if (co_await conn.execute("SELECT 1 / 0")) co_return DbFailure::other("the division by zero passed");
        // This run of add_one is the first since its plan aged. The server must refuse it with
        // 25P02, because it is inside the failed transaction.
        auto refused = co_await conn.query(add_one, std::int64_t{1});
        if (refused || refused.error().sqlstate != std::optional<std::string>("25P02"))
            co_return DbFailure::other("a statement in a failed transaction was not refused");
        if (auto rolled = co_await conn.execute("ROLLBACK"); !rolled) co_return std::move(rolled).error();
    }
    auto ran = co_await conn.query(add_one, std::int64_t{1});
    if (!ran) co_return std::move(ran).error();
    if (auto counted = co_await read_count(); !counted) co_return std::move(counted).error();
    co_return counts;
}

TEST(PgConnectionTest, RenewingAPlanInAFailedTransactionLeavesNoServerStatementBehind) {
    KELTO_PG_URL_OR_SKIP(url);
    auto counts = block_on(prepared_counts_across_a_renewal(url));
    ASSERT_TRUE(counts) << test::failure_text(counts.error());
    // A count above 2 would mean a server statement was left behind on each renewal.
    EXPECT_EQ(*counts, (std::vector<std::int64_t>{2, 2, 2}));
}

}  // namespace
}  // namespace kelto::pg
