// The in-process key-value store: one hash map behind one lock, private to the
// process and lost with it. Times are read from a monotonic clock.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "kv/kv_store.hpp"

namespace kelto {

// Every operation validates first, then reads the clock once, then does all its
// work in one critical section that never spans a suspension; operations
// complete without suspending. Thread-safe; records no spans or metrics.
class MemoryKv final : public KvStore {
public:
    using Instant = std::chrono::steady_clock::time_point;
    using Clock = std::function<Instant()>;

    explicit MemoryKv(std::string ns);
    // With a clock of the caller's, which must be monotonic (tests move it by hand).
    MemoryKv(std::string ns, Clock clock);

    std::string_view provider() const noexcept override { return "memory"; }
    bool durable() const noexcept override { return false; }
    std::string_view caveats() const noexcept override { return "in-process, not shared across replicas"; }
    bool completes_inline() const noexcept override { return true; }
    // Removes every expired entry; always succeeds.
    asio::awaitable<Status> maintain() override;

    // Each fails only with the validation errors of the key-value rules and,
    // for incr, "value is not an integer" / "counter overflow (exceeds i64)".
    asio::awaitable<Result<std::optional<Bytes>>> get(std::string key) override;
    asio::awaitable<Result<std::vector<std::optional<Bytes>>>> mget(std::vector<std::string> keys) override;
    asio::awaitable<Result<bool>> set(std::string key, Bytes value, std::optional<Duration> ttl,
                                      KvSetMode mode) override;
    asio::awaitable<Result<bool>> del(std::string key) override;
    asio::awaitable<Result<bool>> exists(std::string key) override;
    asio::awaitable<Result<std::int64_t>> incr(std::string key, std::int64_t by) override;
    asio::awaitable<Result<bool>> expire(std::string key, Duration ttl) override;
    asio::awaitable<Result<bool>> cas(std::string key, std::optional<Bytes> old_value, Bytes new_value) override;
    // Never fails.
    asio::awaitable<Result<ScanPage>> scan(std::string prefix, std::optional<std::string> cursor,
                                           std::uint32_t limit) override;

    // Entries held, expired ones not yet removed included. Thread-safe.
    std::size_t entry_count() const;

private:
    struct Entry {
        std::shared_ptr<const Bytes> value;  // shared so a read copies outside the lock
        std::optional<Instant> expires_at;
    };
    static bool live(const Entry& e, Instant now) noexcept { return !e.expires_at || now < *e.expires_at; }

    Result<std::optional<Bytes>> get_now(const std::string& key);
    Result<std::vector<std::optional<Bytes>>> mget_now(const std::vector<std::string>& keys);
    Result<bool> set_now(const std::string& key, Bytes value, std::optional<Duration> ttl, KvSetMode mode);
    Result<bool> del_now(const std::string& key);
    Result<bool> exists_now(const std::string& key);
    Result<std::int64_t> incr_now(const std::string& key, std::int64_t by);
    Result<bool> expire_now(const std::string& key, Duration ttl);
    Result<bool> cas_now(const std::string& key, std::optional<Bytes> old_value, Bytes new_value);
    ScanPage scan_now(const std::string& prefix, const std::optional<std::string>& cursor, std::uint32_t limit);
    void sweep_now();

    std::string ns_;
    Clock clock_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
};

}  // namespace kelto
