// The authentication methods of KeltoClient: one entry each, every one
// running exactly one AuthStore operation. Lengths, timeouts and lookups are
// the store's; the binding adds only the two session-timeout defaults and the
// projections of the store's records. Times become epoch milliseconds in the
// operation, so the completion path only builds objects.
#include "auth/auth_store.hpp"
#include "auth/secrets.hpp"
#include "lib/kelto.hpp"
#include "lib/python/method_table.hpp"
#include "lib/python/py_values.hpp"
#include "lib/python/records.hpp"
#include "lib/python/seconds.hpp"

namespace kelto::py {
namespace {

// Timeouts in seconds that create_session_op uses when the caller omits the argument or passes
// None. They go through the same seconds_to_duration check as given values.
constexpr double kDefaultIdleSeconds = 1800;       // 30 minutes
constexpr double kDefaultAbsoluteSeconds = 43200;  // 12 hours

// Looked up anew on every call through Kelto::get, which returns the shared backend serving
// AuthStore.
std::shared_ptr<AuthStore> auth(const ClientHandles& c) { return c.kelto->get<AuthStore>(); }


// --- operations that convert or project where the call runs ---

asio::awaitable<Result<std::string>> create_session_op(std::shared_ptr<AuthStore> store, std::string user_id,
                                                       std::optional<double> idle_seconds,
                                                       std::optional<double> absolute_seconds) {
    // Each default applies on its own; idle is converted (and refused) first.
    auto idle = seconds_to_duration("idle_seconds", idle_seconds.value_or(kDefaultIdleSeconds));
    // A refused idle value returns before absolute is converted, so when both are bad the error
    // names idle_seconds.
    if (!idle) co_return std::move(idle).error();
    auto absolute = seconds_to_duration("absolute_seconds", absolute_seconds.value_or(kDefaultAbsoluteSeconds));
    if (!absolute) co_return std::move(absolute).error();
    // Reached only with both durations valid; the store takes ownership of user_id.
    co_return co_await store->create_session(std::move(user_id), *idle, *absolute);
}

asio::awaitable<Result<std::string>> create_token_op(std::shared_ptr<AuthStore> store, std::string user_id,
                                                     std::string purpose, double ttl_seconds) {
    auto ttl = seconds_to_duration("ttl_seconds", ttl_seconds);
    // A refused ttl returns its Error without calling the store.
    if (!ttl) co_return std::move(ttl).error();
    co_return co_await store->create_token(std::move(user_id), std::move(purpose), *ttl);
}

asio::awaitable<Result<std::optional<std::string>>> session_user_op(std::shared_ptr<AuthStore> store,
                                                                    std::string token) {
    auto info = co_await store->validate_session(std::move(token));
    if (!info) co_return std::move(info).error();
    // An empty result from the store becomes an empty optional, which result::optional_text turns
    // into None. A failure passes through as its Error.
    if (!*info) co_return std::optional<std::string>{};
    co_return std::optional<std::string>(std::move((*info)->user_id));
}

asio::awaitable<Result<std::optional<SessionInfoRecord>>> session_info_op(std::shared_ptr<AuthStore> store,
                                                                          std::string token) {
    auto info = co_await store->validate_session(std::move(token));
    if (!info) co_return std::move(info).error();
    if (!*info) co_return std::optional<SessionInfoRecord>{};
    // `s` refers into `info`, so user_id is moved out of the store's result, which is discarded
    // afterwards.
    SessionInfo& s = **info;
    // Times are turned into epoch milliseconds here, so the completion path only builds the Python
    // object.
    co_return std::optional<SessionInfoRecord>(
        SessionInfoRecord{std::move(s.user_id), epoch_ms(s.created_at), epoch_ms(s.expires_at)});
}

asio::awaitable<Result<ApiKeyRecord>> create_api_key_op(std::shared_ptr<AuthStore> store, std::string owner_id,
                                                        std::string label) {
    auto key = co_await store->create_api_key(std::move(owner_id), std::move(label));
    if (!key) co_return std::move(key).error();
    // The secret moves into the record; this record is how it reaches Python.
    co_return ApiKeyRecord{std::move(key->id), std::move(key->secret), std::move(key->label),
                           epoch_ms(key->created_at)};
}

asio::awaitable<Result<std::optional<std::string>>> key_owner_op(std::shared_ptr<AuthStore> store, std::string key) {
    auto info = co_await store->verify_api_key(std::move(key));
    if (!info) co_return std::move(info).error();
    // Same three outcomes as session_user_op: error, empty, or the owner id.
    if (!*info) co_return std::optional<std::string>{};
    co_return std::optional<std::string>(std::move((*info)->owner_id));
}

asio::awaitable<Result<std::optional<ApiKeyInfoRecord>>> key_info_op(std::shared_ptr<AuthStore> store,
                                                                     std::string key) {
    auto info = co_await store->verify_api_key(std::move(key));
    if (!info) co_return std::move(info).error();
    if (!*info) co_return std::optional<ApiKeyInfoRecord>{};
    ApiKeyInfo& k = **info;
    // Only id, owner and label are projected; the record holds no secret.
    co_return std::optional<ApiKeyInfoRecord>(
        ApiKeyInfoRecord{std::move(k.id), std::move(k.owner_id), std::move(k.label)});
}

// --- results (under the interpreter lock, on the completion path) ---

PyObject* session_info_to_py(std::optional<SessionInfoRecord> v) {
    // Py_RETURN_NONE returns a new reference to None for an empty result.
    if (!v) Py_RETURN_NONE;
    return make_record(std::move(*v));
}
PyObject* api_key_to_py(ApiKeyRecord v) { return make_record(std::move(v)); }
PyObject* api_key_info_to_py(std::optional<ApiKeyInfoRecord> v) {
    if (!v) Py_RETURN_NONE;
    return make_record(std::move(*v));
}

// "Mint an `kl_` API key. ...": the prefix is part of the text.
const std::string kCreateApiKeyDoc = "Mint an `" + std::string(auth::kApiKeyPrefix) +
                                     "` API key. Returns an `ApiKey` (id, secret, label,\n"
                                     "created_at_ms); the secret is shown once.";

// Each entry pairs a name and its parameter specs with a lambda, which receives the ClientHandles
// and the already converted arguments, and with a result converter. A lambda either returns the
// store's call directly or wraps one of the operations above with on(store, ...).
const auto kAuthMethods = std::tuple{
    // Hashing is the blocking pool's in every store: always the runtime road.
    method("hash_password", params(required<Text>("plain")),
           [](const ClientHandles& c, std::string plain) { return auth(c)->hash_password(std::move(plain)); },
           &result::text),
    method("verify_password", params(required<Text>("plain"), required<Text>("hash")),
           [](const ClientHandles& c, std::string plain, std::string hash) {
               return auth(c)->verify_password(std::move(plain), std::move(hash));
           },
           &result::boolean),
    // Synchronous: parses the string and compares costs, nothing more.
    method("needs_rehash", params(required<Text>("hash")),
           [](const ClientHandles& c, std::string hash) { return auth(c)->needs_rehash(hash); }, &result::boolean,
           "Whether a stored PHC `hash` should be re-hashed (its argon2id params are below\n"
           "the current Kelto baseline). Call after a successful `verify_password`; if\n"
           "`True`, re-hash the plaintext and persist it (transparent upgrade, no reset)."),
    method("create_session",
           params(required<Text>("user_id"), optional<OptionalSeconds>("idle_seconds"),
                  optional<OptionalSeconds>("absolute_seconds")),
           [](const ClientHandles& c, std::string user_id, std::optional<double> idle,
              std::optional<double> absolute) {
               // The store is fetched once and handed both to on() and to the operation, so both
               // use the same instance.
               auto store = auth(c);
               return on(store, create_session_op(store, std::move(user_id), idle, absolute));
           },
           &result::text),
    method("validate_session", params(required<Text>("token")),
           [](const ClientHandles& c, std::string token) {
               auto store = auth(c);
               return on(store, session_user_op(store, std::move(token)));
           },
           &result::optional_text),
    method("revoke_session", params(required<Text>("token")),
           [](const ClientHandles& c, std::string token) {
               // on() is also given a member pointer and its arguments directly when no projection
               // or conversion is needed.
               return on(auth(c), &AuthStore::revoke_session, std::move(token));
           },
           &result::unit),
    method("revoke_all_sessions", params(required<Text>("user_id")),
           // Walks every session of the store: the runtime road.
           [](const ClientHandles& c, std::string user_id) { return auth(c)->revoke_all_sessions(std::move(user_id)); },
           &result::count),
    method("create_api_key", params(required<Text>("owner_id"), required<Text>("label")),
           [](const ClientHandles& c, std::string owner_id, std::string label) {
               auto store = auth(c);
               return on(store, create_api_key_op(store, std::move(owner_id), std::move(label)));
           },
           &api_key_to_py, kCreateApiKeyDoc.c_str()),
    method("verify_api_key", params(required<Text>("key")),
           [](const ClientHandles& c, std::string key) {
               auto store = auth(c);
               return on(store, key_owner_op(store, std::move(key)));
           },
           &result::optional_text),
    method("create_token", params(required<Text>("user_id"), required<Text>("purpose"), required<Seconds>("ttl_seconds")),
           [](const ClientHandles& c, std::string user_id, std::string purpose, double ttl) {
               auto store = auth(c);
               // ttl arrives as the raw double and is checked inside create_token_op, so a bad
               // value surfaces as the operation's Error.
               return on(store, create_token_op(store, std::move(user_id), std::move(purpose), ttl));
           },
           &result::text,
           "Mint a single-use token scoped to `purpose` (e.g. \"password-reset\"), expiring\n"
           "after `ttl_seconds`; returns the opaque token (shown once)."),
    method("consume_token", params(required<Text>("token"), required<Text>("purpose")),
           [](const ClientHandles& c, std::string token, std::string purpose) {
               // The store's optional user id goes straight to result::optional_text.
               return on(auth(c), &AuthStore::consume_token, std::move(token), std::move(purpose));
           },
           &result::optional_text,
           "Atomically consume a token minted for `purpose`; returns its user id, or None\n"
           "when unknown/expired/already consumed."),
    method("validate_session_info", params(required<Text>("token")),
           [](const ClientHandles& c, std::string token) {
               auto store = auth(c);
               // Same validation as validate_session, but projected to a full SessionInfoRecord.
               return on(store, session_info_op(store, std::move(token)));
           },
           &session_info_to_py,
           "Validate a session token; returns full [`SessionInfo`] (user id + times) or\n"
           "`None`. Use `validate_session` when only the user id is needed."),
    method("verify_api_key_info", params(required<Text>("key")),
           [](const ClientHandles& c, std::string key) {
               auto store = auth(c);
               // Same verification as verify_api_key, projected to ApiKeyInfoRecord.
               return on(store, key_info_op(store, std::move(key)));
           },
           &api_key_info_to_py,
           "Verify an API key; returns full non-secret [`ApiKeyInfo`] or `None`. Use\n"
           "`verify_api_key` when only the owner id is needed."),
    method("revoke_api_key", params(required<Text>("id")),
           [](const ClientHandles& c, std::string id) {
               // Revocation goes by the key's id, not its secret; the store's bool becomes a
               // Python bool.
               return on(auth(c), &AuthStore::revoke_api_key, std::move(id));
           },
           &result::boolean,
           "Revoke an API key by its (non-secret) id. `True` if one was removed."),
};

}  // namespace

// The PyMethodDef entries generated from the kAuthMethods table.
std::span<const PyMethodDef> auth_methods() { return method_defs<kAuthMethods>(); }

}  // namespace kelto::py
