// The durable authentication store on kelto_sessions, kelto_api_keys and
// kelto_auth_tokens: one statement per operation, so sliding a session and
// consuming a token are atomic without a transaction; deadlines come from the
// server's clock. Rows carry the namespace in their `app` column.
#pragma once

#include <memory>
#include <string>

#include "auth/auth_store.hpp"

namespace kelto::pg {
class Pool;
}

namespace kelto {

// Every operation but needs_rehash runs in a span "kelto.auth.<op>" and is
// counted through record_op; spans carry user ids only as short hashes and
// presented secrets only as their stored SHA-256. Thread-safe: holds nothing
// but the namespace and the pool handle.
class PostgresAuth final : public AuthStore {
public:
    // Builds nothing and does no I/O. Hashing goes through `hasher` when
    // given, else the process-wide one.
    PostgresAuth(std::string ns, std::shared_ptr<pg::Pool> pool,
                 std::shared_ptr<auth::PasswordHasher> hasher = nullptr);

    std::string_view provider() const noexcept override { return "postgres"; }
    bool durable() const noexcept override { return true; }
    std::string_view caveats() const noexcept override { return "none"; }
    // Deletes sessions past their idle deadline, then expired tokens, of every
    // namespace. The first failure ends the pass (mapped database error).
    asio::awaitable<Status> maintain() override;

    // The shared hashing, observed.
    asio::awaitable<Result<std::string>> hash_password(std::string password) override;
    asio::awaitable<Result<bool>> verify_password(std::string password, std::string stored_hash) override;

    // Besides the argument rules, each fails with a mapped database error:
    // Unavailable (retryable) for connection, pool and cancellation failures,
    // else Backend "database error".
    asio::awaitable<Result<std::string>> create_session(std::string user_id, Duration idle_timeout,
                                                        Duration absolute_timeout) override;
    asio::awaitable<Result<std::optional<SessionInfo>>> validate_session(std::string token) override;
    asio::awaitable<Status> revoke_session(std::string token) override;
    asio::awaitable<Result<std::uint64_t>> revoke_all_sessions(std::string user_id) override;
    asio::awaitable<Result<ApiKey>> create_api_key(std::string owner_id, std::string label) override;
    asio::awaitable<Result<std::optional<ApiKeyInfo>>> verify_api_key(std::string key) override;
    asio::awaitable<Result<bool>> revoke_api_key(std::string id) override;
    asio::awaitable<Result<std::string>> create_token(std::string user_id, std::string purpose,
                                                      Duration ttl) override;
    asio::awaitable<Result<std::optional<std::string>>> consume_token(std::string token,
                                                                      std::string purpose) override;

private:
    // The unobserved bodies: checks, then one statement. Secrets arrive
    // already hashed where the span needed the hash.
    asio::awaitable<Result<std::string>> create_session_impl(std::string user_id, Duration idle, Duration absolute);
    asio::awaitable<Result<std::optional<SessionInfo>>> validate_session_impl(std::string token_hash);
    asio::awaitable<Status> revoke_session_impl(std::string token_hash);
    asio::awaitable<Result<std::uint64_t>> revoke_all_sessions_impl(std::string user_id);
    asio::awaitable<Result<ApiKey>> create_api_key_impl(Result<std::string> id, std::string owner_id,
                                                        std::string label);
    asio::awaitable<Result<std::optional<ApiKeyInfo>>> verify_api_key_impl(std::string key_hash);
    asio::awaitable<Result<bool>> revoke_api_key_impl(std::string id);
    asio::awaitable<Result<std::string>> create_token_impl(std::string user_id, std::string purpose, Duration ttl);
    asio::awaitable<Result<std::optional<std::string>>> consume_token_impl(std::string token_hash,
                                                                           std::string purpose);

    std::string app_;
    std::shared_ptr<pg::Pool> pool_;
};

}  // namespace kelto
