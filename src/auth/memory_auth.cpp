/*
 * Implements the in-memory auth store. Each coroutine face calls a synchronous _now method. That
 * method checks the arguments, mints a secret, turns it into a namespaced key and reads the clock
 * outside any lock, then touches one map under that map's mutex. Deadlines are stored as instants
 * computed with saturating_add when a record is created. Validation slides a session's idle
 * deadline, while maintain() sweeps expired sessions and tokens a slice at a time.
 */
#include "auth/memory_auth.hpp"

#include <algorithm>
#include <utility>

#include "auth/auth_rules.hpp"
#include "auth/secrets.hpp"
#include "common/keys.hpp"

namespace kelto {

namespace {

AuthTime wall_now() { return std::chrono::system_clock::now(); }

}  // namespace

// Delegates with the wall clock and a null hasher, so hashing goes through the process-wide
// hasher.
MemoryAuth::MemoryAuth(std::string ns) : MemoryAuth(std::move(ns), wall_now) {}

MemoryAuth::MemoryAuth(std::string ns, Clock clock, std::shared_ptr<auth::PasswordHasher> hasher)
    : AuthStore(std::move(hasher)), ns_(std::move(ns)), clock_(std::move(clock)) {}

// Combines the namespace with the secret's hash, so a lookup needs the presented secret and no
// plaintext is kept as a key.
std::string MemoryAuth::stored_key(std::string_view secret) const {
    return namespaced_key(ns_, auth::stored_hash(secret));
}

// Each map is counted under its own lock in turn, so the three numbers need not describe a single
// instant.
MemoryAuth::Counts MemoryAuth::counts() const {
    Counts out;
    {
        std::lock_guard lock(sessions_mutex_);
        out.sessions = sessions_.size();
    }
    {
        std::lock_guard lock(api_keys_mutex_);
        out.api_keys = api_keys_.size();
    }
    std::lock_guard lock(tokens_mutex_);
    out.tokens = tokens_.size();
    return out;
}

// --- sessions --------------------------------------------------------------

Result<std::string> MemoryAuth::create_session_now(const std::string& user_id, Duration idle, Duration absolute) {
    if (auto bad = auth::check_create_session(user_id, idle, absolute)) return *bad;
    auto token = auth::mint_opaque_token();
    if (!token) return std::move(token).error();
    std::string key = stored_key(*token);
    AuthTime now = clock_();
    // Both deadlines saturate instead of overflowing; for example, idle 30 min and absolute 8 h at
    // 12:00 give an idle deadline of 12:30 and an absolute deadline of 20:00.
    SessionRecord record{user_id, now, idle, saturating_add(now, idle), saturating_add(now, absolute)};
    {
        std::lock_guard lock(sessions_mutex_);
        // insert_or_assign means a repeated minted token replaces the old record instead of
        // failing.
        sessions_.insert_or_assign(std::move(key), std::move(record));
    }
    return token;
}

std::optional<SessionInfo> MemoryAuth::validate_session_now(const std::string& token) {
    std::string key = stored_key(token);
    AuthTime now = clock_();
    std::lock_guard lock(sessions_mutex_);
    auto it = sessions_.find(key);
    if (it == sessions_.end()) return std::nullopt;
    SessionRecord& s = it->second;
    // Expired: left for the purge, and never revived by a later validation.
    if (s.idle_deadline <= now || s.abs_deadline <= now) return std::nullopt;
    // Slides the idle deadline but caps it at the absolute one; for example, with absolute 20:00
    // and idle 30 min, a validation at 19:45 gives 20:00, not 20:15.
    s.idle_deadline = std::min(saturating_add(now, s.idle_timeout), s.abs_deadline);
    return SessionInfo{s.user_id, s.created_at, s.idle_deadline};
}

void MemoryAuth::revoke_session_now(const std::string& token) {
    std::string key = stored_key(token);
    std::lock_guard lock(sessions_mutex_);
    sessions_.erase(key);
}

std::uint64_t MemoryAuth::revoke_all_sessions_now(const std::string& user_id) {
    std::lock_guard lock(sessions_mutex_);
    // Matches every record of the user, expired ones included, and returns how many were erased.
    return std::erase_if(sessions_, [&](const auto& entry) { return entry.second.user_id == user_id; });
}

// --- API keys --------------------------------------------------------------

Result<ApiKey> MemoryAuth::create_api_key_now(std::string owner_id, std::string label) {
    // The id is minted before the argument check, so a failing random source is reported ahead of
    // a bad owner id or label.
    auto id = auth::mint_api_key_id();
    if (!id) return std::move(id).error();
    if (auto bad = auth::check_create_api_key(owner_id, label)) return *bad;
    auto secret = auth::mint_api_key_secret();
    if (!secret) return std::move(secret).error();
    std::string key = stored_key(*secret);
    AuthTime now = clock_();
    // The returned key carries the plaintext secret; only its hash keys the map, and the record
    // keeps the id, owner and label.
    ApiKey out{*id, std::move(*secret), label, now};
    {
        std::lock_guard lock(api_keys_mutex_);
        api_keys_.insert_or_assign(std::move(key), ApiKeyRecord{std::move(*id), std::move(owner_id), std::move(label)});
    }
    return out;
}

std::optional<ApiKeyInfo> MemoryAuth::verify_api_key_now(const std::string& key) {
    std::string stored = stored_key(key);
    std::lock_guard lock(api_keys_mutex_);
    auto it = api_keys_.find(stored);
    if (it == api_keys_.end()) return std::nullopt;
    // Copies the fields out, so the caller holds nothing that points into the map once the lock is
    // released.
    return ApiKeyInfo{it->second.id, it->second.owner_id, it->second.label};
}

bool MemoryAuth::revoke_api_key_now(const std::string& id) {
    std::lock_guard lock(api_keys_mutex_);
    // Revocation goes by key id, not by secret, so it is a linear scan over every key of this
    // store.
    auto it = std::find_if(api_keys_.begin(), api_keys_.end(), [&](const auto& entry) { return entry.second.id == id; });
    if (it == api_keys_.end()) return false;
    api_keys_.erase(it);
    return true;
}

// --- one-time tokens -------------------------------------------------------

Result<std::string> MemoryAuth::create_token_now(std::string user_id, std::string purpose, Duration ttl) {
    if (auto bad = auth::check_create_token(user_id, purpose, ttl)) return *bad;
    auto token = auth::mint_opaque_token();
    if (!token) return std::move(token).error();
    std::string key = stored_key(*token);
    AuthTime now = clock_();
    TokenRecord record{std::move(user_id), std::move(purpose), saturating_add(now, ttl)};
    {
        std::lock_guard lock(tokens_mutex_);
        tokens_.insert_or_assign(std::move(key), std::move(record));
    }
    return token;
}

// Checks the purpose before hashing the token. An unknown, expired or wrong-purpose token yields
// an empty optional and leaves the map unchanged.
Result<std::optional<std::string>> MemoryAuth::consume_token_now(const std::string& token, const std::string& purpose) {
    if (auto bad = auth::check_consume_token(purpose)) return *bad;
    std::string key = stored_key(token);
    AuthTime now = clock_();
    std::lock_guard lock(tokens_mutex_);
    auto it = tokens_.find(key);
    // A token shown with another purpose stays usable for its own.
    if (it == tokens_.end() || !(now < it->second.expires_at) || it->second.purpose != purpose)
        return std::optional<std::string>{};
    // The user id is moved out before erase, because erase destroys the record.
    std::string user_id = std::move(it->second.user_id);
    tokens_.erase(it);
    return std::optional<std::string>(std::move(user_id));
}

// --- purge -----------------------------------------------------------------

void MemoryAuth::purge_now() {
    AuthTime now = clock_();
    // Uses the same expiry rule as validation: a deadline equal to now counts as expired.
    sweep_in_slices(sessions_mutex_, slices_, sessions_, [&](const auto& entry) {
        return entry.second.idle_deadline <= now || entry.second.abs_deadline <= now;
    });
    // Tokens expire exactly at their deadline, matching the test consume_token_now applies.
    sweep_in_slices(tokens_mutex_, slices_, tokens_, [&](const auto& entry) { return entry.second.expires_at <= now; });
}

// --- the coroutine faces ---------------------------------------------------

asio::awaitable<Status> MemoryAuth::maintain() {
    // The purge is synchronous; the coroutine only wraps it and always reports success.
    purge_now();
    co_return ok();
}

asio::awaitable<Result<std::string>> MemoryAuth::create_session(std::string user_id, Duration idle_timeout,
                                                                Duration absolute_timeout) {
    // Each coroutine face runs its synchronous work inline and never suspends, in line with
    // completes_inline().
    co_return create_session_now(user_id, idle_timeout, absolute_timeout);
}

asio::awaitable<Result<std::optional<SessionInfo>>> MemoryAuth::validate_session(std::string token) {
    co_return validate_session_now(token);
}

asio::awaitable<Status> MemoryAuth::revoke_session(std::string token) {
    revoke_session_now(token);
    co_return ok();
}

asio::awaitable<Result<std::uint64_t>> MemoryAuth::revoke_all_sessions(std::string user_id) {
    co_return revoke_all_sessions_now(user_id);
}

asio::awaitable<Result<ApiKey>> MemoryAuth::create_api_key(std::string owner_id, std::string label) {
    co_return create_api_key_now(std::move(owner_id), std::move(label));
}

asio::awaitable<Result<std::optional<ApiKeyInfo>>> MemoryAuth::verify_api_key(std::string key) {
    co_return verify_api_key_now(key);
}

asio::awaitable<Result<bool>> MemoryAuth::revoke_api_key(std::string id) { co_return revoke_api_key_now(id); }

asio::awaitable<Result<std::string>> MemoryAuth::create_token(std::string user_id, std::string purpose, Duration ttl) {
    co_return create_token_now(std::move(user_id), std::move(purpose), ttl);
}

asio::awaitable<Result<std::optional<std::string>>> MemoryAuth::consume_token(std::string token,
                                                                              std::string purpose) {
    co_return consume_token_now(token, purpose);
}

}  // namespace kelto
