// One process-local read cache of the PostgreSQL configuration store: key (as
// the caller passed it) to an answer of the database, a value or the absence
// of one, fresh while younger than 30 whole seconds, at most 10,000 entries.
//
// Reads and writes overlap, so what a finished query returned may already be
// out of date. Each write through the store stamps its key with a write
// generation; a read remembers the generation it started at and fills the
// cache only if no write to its key completed in between. A write whose key
// saw another write complete while it ran cannot know which of the two the
// database kept: it leaves a marker that answers nothing, so the next read
// asks the database. Markers and entries carry their key's generation, and
// entries evicted before their time raise a watermark, so the generations
// survive eviction without growing the map.
//
// Thread-safe: one lock, held for one lookup or one insertion (eviction
// included), never across a query.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "common/seeded_hash.hpp"

namespace kelto {

template <class V>
class ReadCache {
public:
    using Instant = std::chrono::steady_clock::time_point;
    static constexpr std::size_t kCapacity = 10'000;
    static constexpr std::chrono::seconds kFreshFor{30};

    // Where an operation stood when it began: compared at insertion.
    struct Ticket {
        std::uint64_t generation = 0;
    };

    // A cached answer. `value` is null when the answer is "no such entry".
    struct Hit {
        std::shared_ptr<const V> value;
    };

    // The fresh answer held for `key`, or nullopt (never cached, stale, or
    // marked after overlapping writes).
    std::optional<Hit> lookup(const std::string& key, Instant now) const {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(key);
        if (it == entries_.end() || !it->second.usable || !fresh(it->second, now)) return std::nullopt;
        return Hit{it->second.value};
    }

    // Taken before the operation's statement is sent.
    Ticket begin() const {
        std::lock_guard lock(mutex_);
        return Ticket{generation_};
    }

    // A read's answer: stored unless a write to `key` completed after `since`.
    // Returns whether it was stored.
    bool fill(const std::string& key, std::shared_ptr<const V> value, Ticket since, Instant now) {
        std::lock_guard lock(mutex_);
        if (written_since(key, since)) return false;
        insert_locked(key, Entry{std::move(value), now, last_write(key), true}, now);
        return true;
    }

    // A completed write of `value` (null: deleted) to `key`, begun at `since`.
    void write(const std::string& key, std::shared_ptr<const V> value, Ticket since, Instant now) {
        std::lock_guard lock(mutex_);
        const bool overlapped = written_since(key, since);
        ++generation_;
        insert_locked(key, Entry{overlapped ? nullptr : std::move(value), now, generation_, !overlapped}, now);
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return entries_.size();
    }

private:
    struct Entry {
        std::shared_ptr<const V> value;
        Instant inserted;
        std::uint64_t generation = 0;  // of the last write to the key this store saw
        bool usable = true;            // false: a marker after overlapping writes
    };

    static bool fresh(const Entry& e, Instant now) {
        return std::chrono::duration_cast<std::chrono::seconds>(now - e.inserted) < kFreshFor;
    }

    // Not below the generation of the last write to `key` through this
    // cache: the entry's own, or, with no entry (the write's may have been
    // evicted), the watermark.
    std::uint64_t last_write(const std::string& key) const {
        auto it = entries_.find(key);
        return it == entries_.end() ? evicted_generation_ : it->second.generation;
    }

    bool written_since(const std::string& key, Ticket since) const { return last_write(key) > since.generation; }

    // The eviction rule runs before every insertion, even of a key already present.
    void insert_locked(const std::string& key, Entry entry, Instant now) {
        if (entries_.size() >= kCapacity) {
            std::erase_if(entries_, [&](const auto& item) {
                if (fresh(item.second, now)) return false;
                evicted_generation_ = std::max(evicted_generation_, item.second.generation);
                return true;
            });
        }
        if (entries_.size() >= kCapacity) {
            for (const auto& item : entries_) evicted_generation_ = std::max(evicted_generation_, item.second.generation);
            entries_.clear();
        }
        entries_.insert_or_assign(key, std::move(entry));
    }

    mutable std::mutex mutex_;
    std::unordered_map<std::string, Entry, SeededHash> entries_;  // keys are chosen by callers
    std::uint64_t generation_ = 0;          // writes completed through this cache
    std::uint64_t evicted_generation_ = 0;  // highest generation of an evicted entry
};

}  // namespace kelto
