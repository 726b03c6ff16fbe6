// The authentication store: Argon2id password hashing, sessions with a
// sliding idle deadline under a hard absolute one, API keys, and single-use
// tokens scoped to a purpose. Of every secret handed out only its SHA-256
// (auth::stored_hash) is stored; everything is scoped to the namespace of
// the client that created it.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backend/backend.hpp"
#include "common/duration.hpp"
#include "common/error.hpp"

namespace kelto {

namespace auth {
class PasswordHasher;
}

// Wall-clock instants (UTC).
using AuthTime = std::chrono::system_clock::time_point;

struct SessionInfo {
    std::string user_id;
    AuthTime created_at;
    AuthTime expires_at;  // the idle deadline as this validation moved it; never past the absolute one
    bool operator==(const SessionInfo&) const = default;
};

struct ApiKey {
    std::string id;      // version-4 UUID text, 36 characters; names the key for revocation
    std::string secret;  // 67 characters; returned by create_api_key only, never stored
    std::string label;
    AuthTime created_at;
    bool operator==(const ApiKey&) const = default;
};

struct ApiKeyInfo {
    std::string id;
    std::string owner_id;
    std::string label;
    bool operator==(const ApiKeyInfo&) const = default;
};

// Every operation checks its arguments (auth/auth_rules.hpp) before touching
// storage. Implementations are safe to call concurrently from any runtime
// thread; each operation is atomic on its own. Tokens, keys and ids that are
// presented (not minted) are never validated: a bad one matches nothing.
class AuthStore : public Backend {
public:
    Primitive primitive() const noexcept override { return Primitive::Auth; }

    // Argon2id PHC string of the password, computed on the blocking pool
    // (so never inline, whatever completes_inline() says of the store).
    // Fails with Invalid/Limit (password rules), Backend "argon2 hashing
    // failed: ..." or "hash task failed: ...". The same for every store;
    // overridable only to observe it.
    virtual asio::awaitable<Result<std::string>> hash_password(std::string password);
    // Whether the password matches the stored PHC string, using the
    // algorithm, version and costs the string names. A mismatch is false, not
    // an error. Fails with Invalid/Limit (argument rules), Invalid "malformed
    // password hash: ...", Backend "argon2 verification failed" or "verify
    // task failed: ...".
    virtual asio::awaitable<Result<bool>> verify_password(std::string password, std::string stored_hash);
    // Whether a stored hash should be replaced by a fresh hash_password result.
    // Synchronous, never fails, no I/O; thread-safe.
    bool needs_rehash(std::string_view stored_hash) const noexcept;

    // A new 64-hex session token. Fails with the create_session rules or a storage error.
    virtual asio::awaitable<Result<std::string>> create_session(std::string user_id, Duration idle_timeout,
                                                                Duration absolute_timeout) = 0;
    // The live session of the token, its idle deadline moved in the same step;
    // nothing when unknown, revoked or expired. Fails only with a storage error.
    virtual asio::awaitable<Result<std::optional<SessionInfo>>> validate_session(std::string token) = 0;
    // Removes the token's session if any; unknown tokens succeed too.
    virtual asio::awaitable<Status> revoke_session(std::string token) = 0;
    // Removes every session of the user (expired ones included); returns how many.
    virtual asio::awaitable<Result<std::uint64_t>> revoke_all_sessions(std::string user_id) = 0;
    // A new key with its secret (handed out this once). Fails with the
    // create_api_key rules or a storage error.
    virtual asio::awaitable<Result<ApiKey>> create_api_key(std::string owner_id, std::string label) = 0;
    // The key whose secret is exactly `key`, or nothing.
    virtual asio::awaitable<Result<std::optional<ApiKeyInfo>>> verify_api_key(std::string key) = 0;
    // True when a key with this id was removed.
    virtual asio::awaitable<Result<bool>> revoke_api_key(std::string id) = 0;
    // A new 64-hex one-time token. Fails with the create_token rules or a storage error.
    virtual asio::awaitable<Result<std::string>> create_token(std::string user_id, std::string purpose,
                                                              Duration ttl) = 0;
    // The user id of a live token minted for exactly this purpose, removing
    // it atomically; nothing otherwise (the store is then unchanged). Fails
    // with the consume_token rules or a storage error.
    virtual asio::awaitable<Result<std::optional<std::string>>> consume_token(std::string token,
                                                                              std::string purpose) = 0;

protected:
    // Hashing goes through the process-wide hasher (auth::PasswordHasher::shared()),
    // looked up on first use so that building a store starts no threads.
    AuthStore() = default;
    // Hashing goes through `hasher` (tests, or a client with its own runtime).
    explicit AuthStore(std::shared_ptr<auth::PasswordHasher> hasher) : hasher_(std::move(hasher)) {}

private:
    auth::PasswordHasher& hasher() const;

    std::shared_ptr<auth::PasswordHasher> hasher_;
};

template <>
inline constexpr Primitive primitive_of<AuthStore> = Primitive::Auth;

}  // namespace kelto
