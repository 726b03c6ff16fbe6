/*
 * Runs the shared AuthConformance suite against PostgresAuth on one migrated database per run,
 * where time is moved by shifting stored timestamps back rather than moving the server's clock,
 * then tests what only this backend has. Each fixture store gets a random namespace, so tests
 * share tables without meeting each other's rows, and fixture tests skip when no test server is
 * set. The checks cover tables keyed only by SHA-256 hashes, spans and metrics that carry hashes
 * and outcome labels but no clear ids or secrets, purges that cross namespaces and pass over held
 * rows, in-place session updates, and how failures are classified.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <map>

#include "auth/postgres_auth.hpp"
#include "auth/secrets.hpp"
#include "auth_conformance.hpp"
#include "common/keys.hpp"
#include "obs/capturing_recorder.hpp"
#include "pg/migrations/runner.hpp"
#include "pg/pool.hpp"
#include "support/backend_info.hpp"
#include "support/block_on.hpp"
#include "support/lock_waits.hpp"
#include "support/pg_support.hpp"
#include "support/table_counts.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;
using test::run_shared;

// Pool settings for the shared database and for the separate database
// MaintainStopsAtTheFirstFailedStatement alters; the twelve connections are shared by every store
// built on that pool.
DatabaseConfig auth_pool() {
    DatabaseConfig cfg;
    cfg.max_connections = 12;
    return cfg;
}

// One migrated database for the PostgreSQL authentication tests of this run.
test::SharedDatabase* shared_db() {
    // A function-local static, so the database is set up on first use and then reused by the
    // conformance harness and every fixture test for the rest of the process.
    static const auto db = test::SharedDatabase::on_test_server(auth_pool());
    return db.get();
}

// The store reads the server's clock, which a test cannot move; moving every
// stored time back by `d` is the same thing as far as the store can tell.
void shift_stored_times(const test::TestDatabase& db, Duration d) {
    // Nine decimals keep nanosecond durations: an 11-second shift becomes make_interval(secs =>
    // 11.000000000).
    char secs[64];
    std::snprintf(secs, sizeof secs, "make_interval(secs => %.9f)", d.as_secs_f64());
    const std::string by = secs;
    // One exec runs three UPDATEs with no WHERE clause, so rows of all namespaces age together;
    // API keys have only created_at to shift.
    db.exec("UPDATE kelto_sessions SET created_at = created_at - " + by + ", idle_deadline = idle_deadline - " + by +
            ", abs_deadline = abs_deadline - " + by + "; UPDATE kelto_auth_tokens SET created_at = created_at - " + by +
            ", expires_at = expires_at - " + by + "; UPDATE kelto_api_keys SET created_at = created_at - " + by);
}

// Every store the suite makes shares the one pool, and advancing time rewrites the stored rows
// instead of a clock.
std::vector<test::AuthHarness> postgres_harnesses() {
    return {test::AuthHarness{
        "Postgres",
        [](std::string ns) { return std::make_shared<PostgresAuth>(std::move(ns), shared_db()->pool); },
        [](Duration d) { shift_stored_times(shared_db()->db, d); },
        true,
        // Statements run a few milliseconds apart on the server's clock.
        2000ms,
        /*on_test_server=*/true}};
}

// Every value of every row of every kelto_ table, as text.
std::vector<std::string> all_stored_text(const test::TestDatabase& db) {
    std::vector<std::string> out;
    // The doubled backslash reaches SQL as kelto\_%, escaping the underscore so LIKE matches it
    // literally rather than as any single character.
    for (const auto& table : db.rows("SELECT tablename FROM pg_tables WHERE tablename LIKE 'kelto\\_%'")) {
        const std::string name = *table[0];
        // Casting the row alias t to text gives one string holding every column, so a secret in
        // any column shows up in the search.
        for (const auto& row : db.rows("SELECT t::text FROM " + name + " t")) out.push_back(name + " " + *row[0]);
    }
    return out;
}

std::int64_t count_rows(const test::TestDatabase& db, const std::string& sql) {
    auto n = db.value(sql);
    // -1 when no value comes back, so a failed count fails the comparison instead of reading as
    // zero.
    return n ? std::stoll(*n) : -1;
}

}  // namespace
}  // namespace kelto

namespace kelto::test {
INSTANTIATE_TEST_SUITE_P(Postgres, AuthConformance, ::testing::ValuesIn(postgres_harnesses()),
                         [](const auto& info) { return info.param.name; });
}  // namespace kelto::test

namespace kelto {
namespace {

class PostgresAuthTest : public ::testing::Test {
protected:
    // Skips before touching the database when no test server is set; the random namespace keeps
    // this test's rows apart from others on the same shared tables.
    void SetUp() override {
        KELTO_SKIP_WITHOUT_TEST_SERVER();
        db_ = shared_db();
        ns_ = "pgauth" + test::random_namespace(8);
        store_ = std::make_shared<PostgresAuth>(ns_, db_->pool);
    }
    template <class T>
    T run(asio::awaitable<T> op) {
        return run_shared(std::move(op));
    }
    test::SharedDatabase* db_ = nullptr;
    std::string ns_;
    std::shared_ptr<PostgresAuth> store_;
};

TEST_F(PostgresAuthTest, ReportsItselfAsADurableBackend) {
    EXPECT_EQ(describe_backend(*store_), (BackendInfo{"auth", "postgres", true, "none"}));
}

TEST_F(PostgresAuthTest, TablesHoldOnlyTheSha256OfEverySecret) {
    const std::string user = "user-" + test::random_namespace(10);
    auto session = run(store_->create_session(user, Duration::seconds(60), Duration::seconds(600)));
    auto once = run(store_->create_token(user, "reset", Duration::seconds(60)));
    auto key = run(store_->create_api_key(user, "label"));
    ASSERT_TRUE(session && once && key);

    // Every kelto_ table is read whole, rows of other namespaces included.
    const auto stored = all_stored_text(db_->db);
    ASSERT_FALSE(stored.empty());
    // Each secret is searched for in every stored row, as is the API key secret minus its first
    // three characters, so a stored copy without that prefix is caught too.
    for (const std::string& secret : {*session, *once, key->secret, key->secret.substr(3)}) {
        for (const auto& row : stored) EXPECT_EQ(row.find(secret), std::string::npos) << row;
    }
    const std::string app = "app = '" + ns_ + "'";
    // The rows must instead exist keyed by sha256_hex of each secret, scoped by the app column
    // that holds the namespace; the key row must also carry its id.
    EXPECT_EQ(count_rows(db_->db, "SELECT count(*) FROM kelto_sessions WHERE " + app + " AND token_hash = '" +
                                      sha256_hex(*session) + "'"),
              1);
    EXPECT_EQ(count_rows(db_->db, "SELECT count(*) FROM kelto_auth_tokens WHERE " + app + " AND token_hash = '" +
                                      sha256_hex(*once) + "'"),
              1);
    EXPECT_EQ(count_rows(db_->db, "SELECT count(*) FROM kelto_api_keys WHERE " + app + " AND key_hash = '" +
                                      sha256_hex(key->secret) + "' AND id = '" + key->id + "'"),
              1);
}

using Fields = std::map<std::string, obs::FieldValue>;

// Maps field names to values; if a name repeats, emplace keeps the first.
Fields fields_of(const obs::SpanRecord& s) {
    Fields out;
    for (const auto& f : s.fields) out.emplace(std::string(f.name), f.value);
    return out;
}

obs::FieldValue text(std::string s) { return obs::FieldValue(std::move(s)); }

TEST_F(PostgresAuthTest, SpansAndMetricsCarryHashesNeverIdsOrSecrets) {
    auto rec = std::make_shared<obs::CapturingRecorder>();
    obs::ScopedRecorder scoped(rec);
    const std::string user = "person-" + test::random_namespace(12) + "@example.org";
    const std::string password = "pw-" + test::random_namespace(12);

    auto hash = run(store_->hash_password(password));
    ASSERT_TRUE(hash);
    ASSERT_TRUE(run(store_->verify_password(password, *hash)));
    // The fractional durations show truncation: a 90.5 s idle time is recorded as 90, and the
    // token TTL of 60.999999999 s as 60 rather than 61.
    auto session = run(store_->create_session(user, Duration::from_parts(90, 500'000'000), Duration::seconds(3600)));
    ASSERT_TRUE(session);
    ASSERT_TRUE(run(store_->validate_session(*session)));
    ASSERT_TRUE(run(store_->revoke_session(*session)));
    ASSERT_TRUE(run(store_->revoke_all_sessions(user)));
    auto key = run(store_->create_api_key(user, "ci"));
    ASSERT_TRUE(key);
    ASSERT_TRUE(run(store_->verify_api_key(key->secret)));
    ASSERT_TRUE(run(store_->revoke_api_key(key->id)));
    auto once = run(store_->create_token(user, "password-reset", Duration::from_parts(60, 999'999'999)));
    ASSERT_TRUE(once);
    ASSERT_TRUE(run(store_->consume_token(*once, "password-reset")));
    EXPECT_FALSE(store_->needs_rehash(*hash));  // no span of its own
    ASSERT_TRUE(run(store_->maintain()));        // nor for the purge

    const auto spans = rec->spans();
    std::vector<std::string> names;
    for (const auto& s : spans) names.push_back(s.name);
    EXPECT_EQ(names, (std::vector<std::string>{
                         "kelto.auth.hash_password", "kelto.auth.verify_password", "kelto.auth.create_session",
                         "kelto.auth.validate_session", "kelto.auth.revoke_session", "kelto.auth.revoke_all_sessions",
                         "kelto.auth.create_api_key", "kelto.auth.verify_api_key", "kelto.auth.revoke_api_key",
                         "kelto.auth.create_token", "kelto.auth.consume_token"}));
    ASSERT_EQ(spans.size(), 11u);

    // empty is a default-constructed FieldValue: a field expected to equal it is in the span with
    // no value set. The maps must match exactly, so any extra or missing field fails.
    const obs::FieldValue empty, ok = text("ok"), user_hash = text(short_hash(user));
    // What each span carries, by field; undeclared fields would be missing.
    const std::vector<Fields> expected = {
        {{"outcome", ok}, {"error.variant", empty}},
        {{"auth.verify_ok", empty}, {"outcome", ok}, {"error.variant", empty}},
        {{"auth.user_hash", user_hash}, {"auth.idle_secs", std::uint64_t{90}}, {"auth.absolute_secs", std::uint64_t{3600}},
         {"outcome", ok}, {"error.variant", empty}},
        {{"auth.token_hash", text(sha256_hex(*session))}, {"auth.session_valid", empty}, {"outcome", ok},
         {"error.variant", empty}},
        {{"auth.token_hash", text(sha256_hex(*session))}, {"outcome", ok}, {"error.variant", empty}},
        {{"auth.user_hash", user_hash}, {"auth.revoked_count", empty}, {"outcome", ok}, {"error.variant", empty}},
        {{"auth.user_hash", user_hash}, {"auth.key_id", text(key->id)}, {"outcome", ok}, {"error.variant", empty}},
        {{"auth.token_hash", text(sha256_hex(key->secret))}, {"auth.key_valid", empty}, {"auth.key_id", empty},
         {"outcome", ok}, {"error.variant", empty}},
        {{"auth.key_id", text(key->id)}, {"outcome", ok}, {"error.variant", empty}},
        {{"auth.user_hash", user_hash}, {"auth.purpose", text("password-reset")}, {"auth.ttl_secs", std::uint64_t{60}},
         {"outcome", ok}, {"error.variant", empty}},
        {{"auth.token_hash", text(sha256_hex(*once))}, {"auth.purpose", text("password-reset")},
         {"auth.token_valid", empty}, {"outcome", ok}, {"error.variant", empty}},
    };
    // Spans are matched to expected by position, so the order of calls above must follow the order
    // of the list.
    for (std::size_t i = 0; i < spans.size(); ++i) {
        SCOPED_TRACE(spans[i].name);
        EXPECT_EQ(spans[i].target, "keltolib::auth::postgres");
        EXPECT_EQ(fields_of(spans[i]), expected[i]);
    }

    // Nothing in clear anywhere: span fields, metric labels.
    const std::vector<std::string> secrets = {user, password, *session, *once, key->secret, key->secret.substr(3)};
    // Substring search for every clear value in every string span field and metric label; get_if
    // skips non-string fields.
    auto check = [&](const std::string& value) {
        for (const auto& s : secrets) EXPECT_EQ(value.find(s), std::string::npos) << value;
    };
    for (const auto& s : spans)
        for (const auto& f : s.fields)
            if (auto* v = std::get_if<std::string>(&f.value)) check(*v);
    for (const auto& m : rec->metrics())
        for (const auto& [name, value] : m.labels) check(value);
    // One ok count per traced operation, eleven in all.
    EXPECT_EQ(rec->counter_total("kelto_ops_total", {{"primitive", "auth"}, {"outcome", "ok"}}), 11.0);
}

// Misses and refusals are traced too, and are where a careless field would
// echo what the caller presented: wrong secrets, ids of people, passwords.
TEST_F(PostgresAuthTest, MissesAndRefusalsCarryNothingInClearEither) {
    auto rec = std::make_shared<obs::CapturingRecorder>();
    obs::ScopedRecorder scoped(rec);
    const std::string tag = test::random_namespace(12);
    const std::string user = "person-" + tag + "@example.org";
    // Longer than the 255-byte id limit, so the calls taking it fail as limit, and its text must
    // still not appear anywhere.
    const std::string long_user = "long-" + tag + std::string(260, 'u');
    const std::string password = "pw-" + tag;
    const std::string wrong_password = "wrong-pw-" + tag;
    const std::string stray_token = "stray-token-" + tag;
    const std::string stray_key = "kl_stray-key-" + tag;

    auto hash = run(store_->hash_password(password));
    ASSERT_TRUE(hash);
    auto once = run(store_->create_token(user, "password-reset", Duration::seconds(60)));
    ASSERT_TRUE(once);
    auto key = run(store_->create_api_key(user, "ci"));
    ASSERT_TRUE(key);

    EXPECT_EQ(run(store_->verify_password(wrong_password, *hash)).value(), false);
    EXPECT_FALSE(run(store_->verify_password(password, "$argon2id$" + password)));  // malformed
    EXPECT_FALSE(run(store_->hash_password(std::string(4097, 'p'))));
    EXPECT_EQ(run(store_->validate_session(stray_token)).value(), std::nullopt);
    EXPECT_TRUE(run(store_->revoke_session(stray_token)));
    EXPECT_EQ(run(store_->revoke_all_sessions(user)).value(), 0u);
    EXPECT_FALSE(run(store_->create_session(long_user, Duration::seconds(1), Duration::seconds(1))));
    EXPECT_FALSE(run(store_->create_session(user, Duration::seconds(2), Duration::seconds(1))));
    EXPECT_FALSE(run(store_->create_api_key(long_user, "")));
    EXPECT_FALSE(run(store_->create_api_key(user, std::string(256, 'l'))));
    EXPECT_EQ(run(store_->verify_api_key(stray_key)).value(), std::nullopt);
    EXPECT_EQ(run(store_->verify_api_key(key->secret.substr(3))).value(), std::nullopt);
    EXPECT_EQ(run(store_->revoke_api_key(key->secret)).value(), false);
    EXPECT_FALSE(run(store_->create_token(long_user, "p", Duration::seconds(1))));
    EXPECT_FALSE(run(store_->create_token(user, "p", Duration::seconds(0))));
    EXPECT_EQ(run(store_->consume_token(*once, "email-verify")).value(), std::nullopt);
    EXPECT_FALSE(run(store_->consume_token(*once, "")));
    EXPECT_EQ(run(store_->consume_token(stray_token, "password-reset")).value(), std::nullopt);
    EXPECT_EQ(run(store_->consume_token("password-reset", *once)).value(), std::nullopt);  // swapped

    const auto spans = rec->spans();
    // One span per call, 22 in all, the three setup calls included. Index 15 is revoke_api_key
    // given the secret as an id, and index 21 is the consume_token call with swapped arguments.
    ASSERT_EQ(spans.size(), 22u);
    // A secret in the wrong argument shows as the hash the tables key it by.
    EXPECT_EQ(fields_of(spans[15])["auth.key_id"], text(sha256_hex(key->secret)));
    EXPECT_EQ(fields_of(spans[21])["auth.purpose"], text(sha256_hex(*once)));
    const std::vector<std::string> secrets = {user,       long_user,   password,    wrong_password, stray_token,
                                              stray_key,  *once,       key->secret, key->secret.substr(3), tag};
    auto check = [&](const std::string& where, const std::string& value) {
        for (const auto& s : secrets) EXPECT_EQ(value.find(s), std::string::npos) << where << ": " << value;
    };
    for (const auto& s : spans) {
        for (const auto& f : s.fields)
            if (auto* v = std::get_if<std::string>(&f.value)) check(s.name + " " + std::string(f.name), *v);
    }
    for (const auto& m : rec->metrics())
        for (const auto& [name, value] : m.labels) check(m.name + " " + name, value);
    // The refusals are counted under their own labels, not folded into "ok".
    EXPECT_EQ(rec->counter_total("kelto_ops_total", {{"primitive", "auth"}, {"outcome", "invalid"}}), 4.0);
    EXPECT_EQ(rec->counter_total("kelto_ops_total", {{"primitive", "auth"}, {"outcome", "limit"}}), 5.0);
}

TEST_F(PostgresAuthTest, ArgumentFailuresAreTracedAndCountedWithTheirLabel) {
    auto rec = std::make_shared<obs::CapturingRecorder>();
    obs::ScopedRecorder scoped(rec);
    const std::string too_long(256, 'x');
    auto r = run(store_->create_session(too_long, Duration::seconds(1), Duration::seconds(1)));
    ASSERT_FALSE(r);
    // 256 bytes is one over the 255-byte id limit the message names.
    EXPECT_EQ(r.error().display(), "limit exceeded: id is 256 bytes; max is 255");
    auto c = run(store_->consume_token("t", ""));
    ASSERT_FALSE(c);

    auto spans = rec->spans();
    ASSERT_EQ(spans.size(), 2u);
    auto f = fields_of(spans[0]);
    EXPECT_EQ(f["outcome"], text("limit"));
    EXPECT_EQ(f["error.variant"], text("limit"));
    // Even a refused user id is traced, but only as its short_hash.
    EXPECT_EQ(f["auth.user_hash"], text(short_hash(too_long)));
    EXPECT_EQ(fields_of(spans[1])["outcome"], text("invalid"));
    // Metrics are labelled by operation, and errors are counted apart from ops, by variant.
    EXPECT_EQ(rec->counter_total("kelto_ops_total", {{"op", "create_session"}, {"outcome", "limit"}}), 1.0);
    EXPECT_EQ(rec->counter_total("kelto_errors_total", {{"op", "create_session"}, {"variant", "limit"}}), 1.0);
    EXPECT_EQ(rec->counter_total("kelto_ops_total", {{"op", "consume_token"}, {"outcome", "invalid"}}), 1.0);
}

TEST_F(PostgresAuthTest, ExpiredRowsStayUntilMaintainPurgesEveryNamespace) {
    // A second store in a sibling namespace, whose rows the first store's purge must also remove.
    auto other = std::make_shared<PostgresAuth>(ns_ + "x", db_->pool);
    const Duration ten = Duration::seconds(10);
    for (auto* s : {store_.get(), other.get()}) {
        ASSERT_TRUE(run(s->create_session("u", ten, ten)));
        ASSERT_TRUE(run(s->create_token("u", "p", ten)));
        ASSERT_TRUE(run(s->create_api_key("u", "")));
    }
    const std::string mine = "app IN ('" + ns_ + "', '" + ns_ + "x')";
    // Eleven seconds back puts every ten-second deadline one second in the past, yet the rows
    // still count before maintain runs.
    shift_stored_times(db_->db, Duration::seconds(11));
    EXPECT_EQ(count_rows(db_->db, "SELECT count(*) FROM kelto_sessions WHERE " + mine), 2);
    EXPECT_EQ(count_rows(db_->db, "SELECT count(*) FROM kelto_auth_tokens WHERE " + mine), 2);

    ASSERT_TRUE(run(store_->maintain()));
    EXPECT_EQ(count_rows(db_->db, "SELECT count(*) FROM kelto_sessions WHERE " + mine), 0);
    EXPECT_EQ(count_rows(db_->db, "SELECT count(*) FROM kelto_auth_tokens WHERE " + mine), 0);
    // API keys have no expiry here, so both namespaces' keys survive the purge.
    EXPECT_EQ(count_rows(db_->db, "SELECT count(*) FROM kelto_api_keys WHERE " + mine), 2);
}

// Another process's purge, a revocation or a consumed token may hold a row a
// purge would delete: the purge passes over it.
TEST_F(PostgresAuthTest, PurgesPassOverRowsOthersHold) {
    struct Case {
        const char* table;
        std::string insert_expired;  // $h: the row's hash
    };
    const Case cases[] = {
        {"kelto_sessions", "INSERT INTO kelto_sessions (token_hash, user_id, idle_secs, idle_deadline, abs_deadline, "
                           "app) VALUES ($h, 'u', 1, now() - interval '1 s', now() - interval '1 s', '" + ns_ + "')"},
        {"kelto_auth_tokens", "INSERT INTO kelto_auth_tokens (token_hash, user_id, purpose, expires_at, app) "
                              "VALUES ($h, 'u', 'p', now() - interval '1 s', '" + ns_ + "')"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.table);
        // Three expired rows per table, with hashes made unique by the namespace so rows from
        // other tests on the same tables cannot collide.
        for (const char* hash : {"a", "held", "z"}) {
            std::string sql = c.insert_expired;
            sql.replace(sql.find("$h"), 2, "'" + ns_ + hash + "'");
            db_->db.exec(sql);
        }
        // The helper is given maintain, the FOR UPDATE query for the "held" row, and a count query
        // over this namespace's rows.
        test::expect_purge_passes_over_held_row(
            db_->db, [&] { return run(store_->maintain()); },
            (std::string("SELECT 1 FROM ") + c.table + " WHERE token_hash = $1 FOR UPDATE").c_str(), {ns_ + "held"},
            std::string("SELECT count(*) FROM ") + c.table + " WHERE app = '" + ns_ + "'", 3);
    }
}

// Every validation slides its session's idle deadline; the new row version
// stays on the old one's page with no new index entry.
TEST_F(PostgresAuthTest, ValidationsUpdateTheirSessionsInPlace) {
    std::vector<std::string> sessions;
    // Twenty sessions are validated round-robin, 30 times each, so the updates spread over several
    // rows.
    for (int i = 0; i < 20; ++i) {
        auto session = run(store_->create_session("u" + std::to_string(i), Duration::seconds(600),
                                                  Duration::seconds(6000)));
        ASSERT_TRUE(session) << session.error().display();
        sessions.push_back(*session);
    }
    // Snapshot of the table's update statistics, which updates_since compares against after the
    // loop.
    const auto before = test::table_updates(db_->db, "kelto_sessions");
    constexpr long long kValidations = 600;
    for (long long i = 0; i < kValidations; ++i) {
        auto info = run(store_->validate_session(sessions[static_cast<std::size_t>(i) % sessions.size()]));
        ASSERT_TRUE(info && *info) << (info ? "no session" : info.error().display());
    }
    const auto made = test::updates_since(db_->db, "kelto_sessions", before, kValidations);
    // At least one update per validation; other tests on the shared table may add more.
    ASSERT_GE(made.all, kValidations);
    // Most of them: a page fills up when its old versions cannot be cleared
    // yet (a snapshot that may still see them, a busy page), and the next
    // version goes elsewhere.
    EXPECT_GT(made.in_place * 2, made.all) << made.in_place << " of " << made.all << " in place";
}

TEST_F(PostgresAuthTest, MaintainStopsAtTheFirstFailedStatement) {
    // A separate database, because renaming a table would break every other test on the shared
    // one.
    test::SharedDatabase broken(*test::test_server_url(), auth_pool(), true);
    auto store = std::make_shared<PostgresAuth>("", broken.pool);
    ASSERT_TRUE(run(store->create_token("u", "p", Duration::seconds(1))));
    shift_stored_times(broken.db, Duration::seconds(5));
    // With the sessions table gone, the session purge fails; the surviving expired token then
    // shows that the token purge, which comes later, never ran.
    broken.db.exec("ALTER TABLE kelto_sessions RENAME TO kelto_sessions_gone");
    auto st = run(store->maintain());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().display(), "backend error: database error");
    // A missing table is not treated as transient, unlike the unreachable database below.
    EXPECT_FALSE(st.error().retryable());
    EXPECT_EQ(count_rows(broken.db, "SELECT count(*) FROM kelto_auth_tokens"), 1) << "tokens were not purged";
}

TEST_F(PostgresAuthTest, UnreachableDatabaseIsARetryableFailure) {
    // A pool aimed at an address that cannot be reached; acquiring a connection waits at most five
    // seconds.
    auto down = pg::test::make_pool(pg::test::kUnreachableUrl,
                                    {.max_connections = 2, .acquire_timeout = Duration::seconds(5)});
    auto store = std::make_shared<PostgresAuth>("", down);
    auto r = run(store->validate_session("t"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "backend unavailable: database temporarily unavailable");
    EXPECT_TRUE(r.error().retryable());
    // Writes are classified the same way as reads.
    auto c = run(store->create_token("u", "p", Duration::seconds(1)));
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().kind(), Error::Kind::Unavailable);
}

}  // namespace
}  // namespace kelto
