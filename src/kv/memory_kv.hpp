// The in-process key-value store: its entries in byte order of their keys
// with a keyed hash index over them, behind one lock, private to the process
// and lost with it. Times are read from a monotonic clock.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/seeded_hash.hpp"
#include "common/store_mutex.hpp"
#include "common/sweep_slices.hpp"
#include "kv/kv_store.hpp"

namespace kelto {

// Every operation validates first, then reads the clock once, then does all its
// work in one critical section that never spans a suspension; operations
// complete without suspending. A scan page seeks to its first key and walks
// about one page; the sweep works in slices and lets go of the lock between
// two. Thread-safe; records no spans or metrics.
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
    // Removes every expired entry, a slice at a time; always succeeds.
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
    // Entries scans have looked at so far, expired ones skipped included (a
    // page looks at about a page of them). Thread-safe.
    std::uint64_t scan_visits() const;
    // Tests: entries one slice of the sweep looks at, and a hook the sweep
    // runs between two slices without the lock. Call before any sweep.
    void slice_sweeps(std::size_t size, std::function<void()> between) { slices_.set(size, std::move(between)); }

private:
    struct Entry {
        std::shared_ptr<const Bytes> value;  // shared so a read copies outside the lock
        std::optional<Instant> expires_at;
    };
    static bool live(const Entry& e, Instant now) noexcept { return !e.expires_at || now < *e.expires_at; }
    // std::string compares bytes as unsigned char: the order scans page in.
    using Ordered = std::map<std::string, Entry, std::less<>>;

    // All below with mutex_ held.
    Entry* find(const std::string& stored);
    void insert(std::string stored, Entry entry);
    // Takes the entry out; the caller frees it once the lock is let go.
    Ordered::node_type extract(const std::string& stored);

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
    // One slice of the sweep from `from` on; the key to go on from, if any is left.
    std::optional<std::string> sweep_slice(const std::optional<std::string>& from, Instant now,
                                           std::vector<Ordered::node_type>& removed);

    std::string ns_;
    Clock clock_;
    mutable StoreMutex mutex_;
    Ordered entries_;
    // Every key of entries_, viewing the map's own copy (map nodes never move).
    std::unordered_map<std::string_view, Ordered::iterator, SeededHash> index_;
    std::uint64_t scan_visits_ = 0;
    SweepSlices slices_;
};

}  // namespace kelto
