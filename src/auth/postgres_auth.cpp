/*
 * Implements the auth store over a PostgreSQL pool. Sessions, API keys and one-time tokens are
 * rows keyed by stored_hash of their secret, scoped by the namespace string app_, with deadlines
 * computed from the database's now(). Each public method opens a span through kObserver.run with
 * traceable fields, such as hashed user ids, token hashes, purposes and durations. The matching
 * _impl method applies the auth_rules checks, mints what it needs and runs one statement. Secrets
 * handed to callers go to the database and spans only as stored_hash values. maintain purges
 * lapsed rows across all namespaces, and password work delegates to the AuthStore base.
 */
#include "auth/postgres_auth.hpp"

#include <utility>

#include "auth/auth_rules.hpp"
#include "auth/secrets.hpp"
#include "common/keys.hpp"
#include "obs/observe.hpp"
#include "pg/pool.hpp"
#include "pg/row_reader.hpp"

namespace kelto {
namespace {

constexpr std::string_view kTarget = "keltolib::auth::postgres";

// $3 serves twice, as the stored idle_secs and for the first idle deadline. An idle time of 1800
// with an absolute time of 86400 gives deadlines 30 minutes and 24 hours after the database's
// now().
constexpr const char* kCreateSession =
    "INSERT INTO kelto_sessions (token_hash, user_id, idle_secs, idle_deadline, abs_deadline, app) "
    "VALUES ($1, $2, $3, now() + make_interval(secs => $3), now() + make_interval(secs => $4), $5)";
// Checks and extends in one statement. A live row's idle deadline moves to now plus idle_secs but
// never past abs_deadline, so ten minutes before the absolute deadline with idle_secs 1800 it
// becomes abs_deadline. A token that is unknown, belongs to another app or has lapsed returns no
// row.
constexpr const char* kValidateSession =
    "UPDATE kelto_sessions\n"
    "SET idle_deadline = LEAST(now() + make_interval(secs => idle_secs), abs_deadline)\n"
    "WHERE token_hash = $1 AND app = $2 AND idle_deadline > now() AND abs_deadline > now()\n"
    "RETURNING user_id, created_at, idle_deadline AS expires_at";
// Matches on both hash and app, so one namespace cannot revoke another's session.
constexpr const char* kRevokeSession = "DELETE FROM kelto_sessions WHERE token_hash = $1 AND app = $2";
// Every session of the user goes, so this one waits for rows others hold;
// it takes them in one order, so two of them never wait for each other.
constexpr const char* kRevokeAllSessions =
    "DELETE FROM kelto_sessions s USING (SELECT token_hash FROM kelto_sessions WHERE user_id = $1 AND app = $2 "
    "ORDER BY token_hash FOR UPDATE) AS revoked WHERE s.token_hash = revoked.token_hash";
// created_at comes back from the table, so the timestamp given to the caller is the stored one.
constexpr const char* kCreateApiKey =
    "INSERT INTO kelto_api_keys (id, key_hash, owner_id, label, app) VALUES ($1, $2, $3, $4, $5) RETURNING created_at";
// The lookup has no time condition: a matching key in this app keeps verifying until
// revoke_api_key deletes it.
constexpr const char* kVerifyApiKey = "SELECT id, owner_id, label FROM kelto_api_keys WHERE key_hash = $1 AND app = $2";
// RETURNING id yields a row only when a key was deleted, which revoke_api_key_impl turns into its
// bool.
constexpr const char* kRevokeApiKey = "DELETE FROM kelto_api_keys WHERE id = $1 AND app = $2 RETURNING id";
// Same deadline arithmetic as kCreateSession, with $4 as the lifetime in seconds.
constexpr const char* kCreateToken =
    "INSERT INTO kelto_auth_tokens (token_hash, user_id, purpose, expires_at, app) "
    "VALUES ($1, $2, $3, now() + make_interval(secs => $4), $5)";
// Deleting and returning in one statement makes a token single-use: of two concurrent consumers
// only one gets the row. The purpose must also equal the one the token was created with.
constexpr const char* kConsumeToken =
    "DELETE FROM kelto_auth_tokens WHERE token_hash = $1 AND app = $2 AND purpose = $3 AND expires_at > now() "
    "RETURNING user_id";
// The purges pass over rows another statement holds (a revocation, a
// consumed token, another process's purge taking them in its plan's order),
// so they never wait for a row, and never in a circle; the next purge takes
// what one passed over.
constexpr const char* kPurgeSessions =
    "DELETE FROM kelto_sessions s USING (SELECT token_hash FROM kelto_sessions WHERE idle_deadline <= now() "
    "FOR UPDATE SKIP LOCKED) AS lapsed WHERE s.token_hash = lapsed.token_hash";
// Same pattern as kPurgeSessions, keyed on expires_at.
constexpr const char* kPurgeTokens =
    "DELETE FROM kelto_auth_tokens t USING (SELECT token_hash FROM kelto_auth_tokens WHERE expires_at <= now() "
    "FOR UPDATE SKIP LOCKED) AS lapsed WHERE t.token_hash = lapsed.token_hash";

constexpr obs::Observer kObserver(kTarget, Primitive::Auth);

// Durations travel as double seconds, fraction kept; spans show whole seconds.
double secs_param(Duration d) { return d.as_secs_f64(); }
obs::FieldValue whole_secs(Duration d) { return d.secs(); }

// time_point_cast truncates to AuthTime's tick rather than rounding.
AuthTime to_auth_time(pg::Timestamp t) { return std::chrono::time_point_cast<AuthTime::duration>(t); }

}  // namespace

// The hasher goes to the AuthStore base, which hash_password and verify_password call into.
PostgresAuth::PostgresAuth(std::string ns, std::shared_ptr<pg::Pool> pool,
                           std::shared_ptr<auth::PasswordHasher> hasher)
    : AuthStore(std::move(hasher)), app_(std::move(ns)), pool_(std::move(pool)) {}

// Sessions are purged first; if that statement fails, tokens wait for the next call.
asio::awaitable<Status> PostgresAuth::maintain() {
    // Every namespace: expiry does not depend on whose row it is. Sessions
    // past their absolute deadline are past their idle one too.
    if (auto st = pg::done(co_await pool_->execute(kPurgeSessions)); !st) co_return st;
    co_return pg::done(co_await pool_->execute(kPurgeTokens));
}

// --- passwords -------------------------------------------------------------

asio::awaitable<Result<std::string>> PostgresAuth::hash_password(std::string password) {
    // The lambda captures this coroutine's parameters by reference; they live in its frame until
    // run finishes, so moving from them inside the lambda is sound.
    co_return co_await kObserver.run(
        "hash_password", [&](const obs::Span&) { return AuthStore::hash_password(std::move(password)); });
}

asio::awaitable<Result<bool>> PostgresAuth::verify_password(std::string password, std::string stored_hash) {
    // Neither the password nor the stored hash is put on the span.
    co_return co_await kObserver.run("verify_password", obs::Field("auth.verify_ok"), [&](const obs::Span&) {
        return AuthStore::verify_password(std::move(password), std::move(stored_hash));
    });
}

// --- sessions --------------------------------------------------------------

asio::awaitable<Result<std::string>> PostgresAuth::create_session(std::string user_id, Duration idle_timeout,
                                                                  Duration absolute_timeout) {
    // The user id reaches the span only through obs::hashed.
    co_return co_await kObserver.run(
        "create_session", {"auth.user_hash", obs::hashed(user_id)}, {"auth.idle_secs", whole_secs(idle_timeout)},
        {"auth.absolute_secs", whole_secs(absolute_timeout)}, [&](const obs::Span&) {
            return create_session_impl(std::move(user_id), idle_timeout, absolute_timeout);
        });
}

asio::awaitable<Result<std::string>> PostgresAuth::create_session_impl(std::string user_id, Duration idle,
                                                                       Duration absolute) {
    // Input is checked before a token is minted, so refused input costs no random bytes and no
    // query.
    if (auto bad = auth::check_create_session(user_id, idle, absolute)) co_return *bad;
    auto token = auth::mint_opaque_token();
    if (!token) co_return std::move(token).error();
    // Only stored_hash of the token is written; the token itself goes back to the caller once, at
    // the return below.
    pg::Params params{auth::stored_hash(*token), std::move(user_id), secs_param(idle), secs_param(absolute), app_};
    if (auto st = pg::done(co_await pool_->query(kCreateSession, std::move(params))); !st) co_return st.error();
    co_return std::move(*token);
}

asio::awaitable<Result<std::optional<SessionInfo>>> PostgresAuth::validate_session(std::string token) {
    // Hashed before the span opens, so the span carries the hash and never the token.
    std::string token_hash = auth::stored_hash(token);
    co_return co_await kObserver.run("validate_session", {"auth.token_hash", obs::text(token_hash)},
                                     obs::Field("auth.session_valid"),
                                     [&](const obs::Span&) { return validate_session_impl(std::move(token_hash)); });
}

asio::awaitable<Result<std::optional<SessionInfo>>> PostgresAuth::validate_session_impl(std::string token_hash) {
    pg::Params params{std::move(token_hash), app_};
    auto row = pg::first<std::string, pg::Timestamp, pg::Timestamp>(
        co_await pool_->query(kValidateSession, std::move(params)));
    if (!row) co_return std::move(row).error();
    // No row is an answer, an empty optional, not an error: the caller cannot tell an unknown
    // token from a lapsed one or one from another app.
    if (!*row) co_return std::optional<SessionInfo>{};
    auto& [user_id, created_at, expires_at] = **row;
    co_return std::optional<SessionInfo>(
        SessionInfo{std::move(user_id), to_auth_time(created_at), to_auth_time(expires_at)});
}

asio::awaitable<Status> PostgresAuth::revoke_session(std::string token) {
    std::string token_hash = auth::stored_hash(token);
    co_return co_await kObserver.run("revoke_session", {"auth.token_hash", obs::text(token_hash)},
                                     [&](const obs::Span&) { return revoke_session_impl(std::move(token_hash)); });
}

asio::awaitable<Status> PostgresAuth::revoke_session_impl(std::string token_hash) {
    pg::Params params{std::move(token_hash), app_};
    co_return pg::done(co_await pool_->query(kRevokeSession, std::move(params)));
}

asio::awaitable<Result<std::uint64_t>> PostgresAuth::revoke_all_sessions(std::string user_id) {
    co_return co_await kObserver.run(
        "revoke_all_sessions", {"auth.user_hash", obs::hashed(user_id)}, obs::Field("auth.revoked_count"),
        [&](const obs::Span&) { return revoke_all_sessions_impl(std::move(user_id)); });
}

asio::awaitable<Result<std::uint64_t>> PostgresAuth::revoke_all_sessions_impl(std::string user_id) {
    pg::Params params{std::move(user_id), app_};
    // The deleted row count; zero when the user had no sessions in this app.
    auto revoked = pg::affected(co_await pool_->query(kRevokeAllSessions, std::move(params)));
    if (!revoked) co_return std::move(revoked).error();
    co_return static_cast<std::uint64_t>(*revoked);
}

// --- API keys --------------------------------------------------------------

asio::awaitable<Result<ApiKey>> PostgresAuth::create_api_key(std::string owner_id, std::string label) {
    // The id names the span, so it exists before the checks run.
    auto id = auth::mint_api_key_id();
    // Starts without a value and gets the id only when minting succeeded. A minting failure is
    // still reported inside the span, by create_api_key_impl.
    obs::Field key_id("auth.key_id");
    if (id) key_id = obs::Field("auth.key_id", obs::text(*id));
    co_return co_await kObserver.run("create_api_key", {"auth.user_hash", obs::hashed(owner_id)}, std::move(key_id),
                                     [&](const obs::Span&) {
                                         return create_api_key_impl(std::move(id), std::move(owner_id),
                                                                    std::move(label));
                                     });
}

asio::awaitable<Result<ApiKey>> PostgresAuth::create_api_key_impl(Result<std::string> id, std::string owner_id,
                                                                  std::string label) {
    if (!id) co_return std::move(id).error();
    if (auto bad = auth::check_create_api_key(owner_id, label)) co_return *bad;
    auto secret = auth::mint_api_key_secret();
    if (!secret) co_return std::move(secret).error();
    // id and label are copied, not moved, because the ApiKey returned below needs them.
    pg::Params params{*id, auth::stored_hash(*secret), std::move(owner_id), label, app_};
    auto created_at = pg::one<pg::Timestamp>(co_await pool_->query(kCreateApiKey, std::move(params)));
    if (!created_at) co_return std::move(created_at).error();
    // The secret is returned once; the table keeps only its stored_hash.
    co_return ApiKey{std::move(*id), std::move(*secret), std::move(label), to_auth_time(*created_at)};
}

asio::awaitable<Result<std::optional<ApiKeyInfo>>> PostgresAuth::verify_api_key(std::string key) {
    // Only the key's stored_hash reaches the span and the query.
    std::string key_hash = auth::stored_hash(key);
    const obs::Field fields[] = {{"auth.token_hash", obs::text(key_hash)}, obs::Field("auth.key_valid"),
                                 obs::Field("auth.key_id")};
    co_return co_await kObserver.run("verify_api_key", fields,
                                     [&](const obs::Span&) { return verify_api_key_impl(std::move(key_hash)); });
}

asio::awaitable<Result<std::optional<ApiKeyInfo>>> PostgresAuth::verify_api_key_impl(std::string key_hash) {
    pg::Params params{std::move(key_hash), app_};
    auto row = pg::first<std::string, std::string, std::string>(co_await pool_->query(kVerifyApiKey, std::move(params)));
    if (!row) co_return std::move(row).error();
    // An unknown or revoked key gives an empty optional, not an error.
    if (!*row) co_return std::optional<ApiKeyInfo>{};
    auto& [id, owner_id, label] = **row;
    co_return std::optional<ApiKeyInfo>(ApiKeyInfo{std::move(id), std::move(owner_id), std::move(label)});
}

asio::awaitable<Result<bool>> PostgresAuth::revoke_api_key(std::string id) {
    // The id reaches the span through auth::traceable_key_id rather than as given.
    co_return co_await kObserver.run("revoke_api_key", {"auth.key_id", obs::FieldValue(auth::traceable_key_id(id))},
                                     [&](const obs::Span&) { return revoke_api_key_impl(std::move(id)); });
}

asio::awaitable<Result<bool>> PostgresAuth::revoke_api_key_impl(std::string id) {
    pg::Params params{std::move(id), app_};
    // True when a key with this id was deleted in this app; false when none matched.
    co_return pg::any_row(co_await pool_->query(kRevokeApiKey, std::move(params)));
}

// --- one-time tokens -------------------------------------------------------

asio::awaitable<Result<std::string>> PostgresAuth::create_token(std::string user_id, std::string purpose,
                                                                Duration ttl) {
    // The purpose reaches the span through auth::traceable_purpose rather than as given.
    const obs::Field fields[] = {{"auth.user_hash", obs::hashed(user_id)},
                                 {"auth.purpose", obs::FieldValue(auth::traceable_purpose(purpose))},
                                 {"auth.ttl_secs", whole_secs(ttl)}};
    co_return co_await kObserver.run("create_token", fields, [&](const obs::Span&) {
        return create_token_impl(std::move(user_id), std::move(purpose), ttl);
    });
}

asio::awaitable<Result<std::string>> PostgresAuth::create_token_impl(std::string user_id, std::string purpose,
                                                                     Duration ttl) {
    // Checked before minting, as in create_session_impl.
    if (auto bad = auth::check_create_token(user_id, purpose, ttl)) co_return *bad;
    auto token = auth::mint_opaque_token();
    if (!token) co_return std::move(token).error();
    // The order matches $1 to $5 in kCreateToken; ttl becomes fractional seconds for
    // make_interval.
    pg::Params params{auth::stored_hash(*token), std::move(user_id), std::move(purpose), secs_param(ttl), app_};
    if (auto st = pg::done(co_await pool_->query(kCreateToken, std::move(params))); !st) co_return st.error();
    co_return std::move(*token);
}

asio::awaitable<Result<std::optional<std::string>>> PostgresAuth::consume_token(std::string token,
                                                                                std::string purpose) {
    std::string token_hash = auth::stored_hash(token);
    const obs::Field fields[] = {{"auth.token_hash", obs::text(token_hash)},
                                 {"auth.purpose", obs::FieldValue(auth::traceable_purpose(purpose))},
                                 obs::Field("auth.token_valid")};
    co_return co_await kObserver.run("consume_token", fields, [&](const obs::Span&) {
        return consume_token_impl(std::move(token_hash), std::move(purpose));
    });
}

asio::awaitable<Result<std::optional<std::string>>> PostgresAuth::consume_token_impl(std::string token_hash,
                                                                                     std::string purpose) {
    // Only the purpose is checked; a malformed token simply matches no row.
    if (auto bad = auth::check_consume_token(purpose)) co_return *bad;
    pg::Params params{std::move(token_hash), app_, std::move(purpose)};
    // An empty optional when the token is unknown, expired, already consumed, or for another
    // purpose or app. Otherwise the result is the user id, and the row is gone.
    co_return pg::first<std::string>(co_await pool_->query(kConsumeToken, std::move(params)));
}

}  // namespace kelto
