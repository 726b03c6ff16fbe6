// The in-process authentication store: three maps (sessions, API keys,
// one-time tokens), each behind its own lock, private to this object and lost
// with the process. Keys are the namespaced SHA-256 of the secret; the
// secrets themselves are never kept.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "auth/auth_store.hpp"
#include "common/store_mutex.hpp"
#include "common/sweep_slices.hpp"

namespace kelto {

// Every operation checks its arguments, mints and hashes outside any lock,
// reads the clock at most once, then does its map work under one hold of one
// lock; none suspends except password hashing (on the blocking pool).
// Thread-safe; records no spans or metrics.
class MemoryAuth final : public AuthStore {
public:
    using Clock = std::function<AuthTime()>;

    // The system wall clock and the process-wide password hasher.
    explicit MemoryAuth(std::string ns);
    // A clock of the caller's (tests move it by hand) and, when given, a
    // hasher of the caller's.
    MemoryAuth(std::string ns, Clock clock, std::shared_ptr<auth::PasswordHasher> hasher = nullptr);

    std::string_view provider() const noexcept override { return "memory"; }
    bool durable() const noexcept override { return false; }
    std::string_view caveats() const noexcept override { return "in-process, not durable"; }
    bool completes_inline() const noexcept override { return true; }
    // Removes sessions past either deadline and expired tokens, a slice of a
    // map at a time; never fails.
    asio::awaitable<Status> maintain() override;

    // Storage never fails: the only errors are the argument rules and a
    // failing random source (Backend "random source failed: ...").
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

    // Records held, expired ones not yet purged included. Thread-safe.
    struct Counts {
        std::size_t sessions = 0;
        std::size_t api_keys = 0;
        std::size_t tokens = 0;
    };
    Counts counts() const;
    // Tests: entries one slice of the purge looks at, and a hook it runs
    // between two slices without a lock. Call before any purge.
    void slice_sweeps(std::size_t size, std::function<void()> between) { slices_.set(size, std::move(between)); }

private:
    struct SessionRecord {
        std::string user_id;
        AuthTime created_at;
        Duration idle_timeout;
        AuthTime idle_deadline;  // never after abs_deadline
        AuthTime abs_deadline;
    };
    struct ApiKeyRecord {
        std::string id;
        std::string owner_id;
        std::string label;
    };
    struct TokenRecord {
        std::string user_id;
        std::string purpose;
        AuthTime expires_at;
    };

    // Where the record of a presented or minted secret is kept.
    std::string stored_key(std::string_view secret) const;

    Result<std::string> create_session_now(const std::string& user_id, Duration idle, Duration absolute);
    std::optional<SessionInfo> validate_session_now(const std::string& token);
    void revoke_session_now(const std::string& token);
    std::uint64_t revoke_all_sessions_now(const std::string& user_id);
    Result<ApiKey> create_api_key_now(std::string owner_id, std::string label);
    std::optional<ApiKeyInfo> verify_api_key_now(const std::string& key);
    bool revoke_api_key_now(const std::string& id);
    Result<std::string> create_token_now(std::string user_id, std::string purpose, Duration ttl);
    Result<std::optional<std::string>> consume_token_now(const std::string& token, const std::string& purpose);
    void purge_now();

    std::string ns_;
    Clock clock_;

    mutable StoreMutex sessions_mutex_;
    std::unordered_map<std::string, SessionRecord> sessions_;
    mutable StoreMutex api_keys_mutex_;
    std::unordered_map<std::string, ApiKeyRecord> api_keys_;
    mutable StoreMutex tokens_mutex_;
    std::unordered_map<std::string, TokenRecord> tokens_;
    SweepSlices slices_;
};

}  // namespace kelto
