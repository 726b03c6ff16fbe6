// How the sweeps of an in-memory store share its lock: a sweep looks at one
// slice of the store at a time under the lock and lets go of it between two,
// so that no call waits behind a whole pass, only behind one slice.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "common/store_mutex.hpp"

namespace kelto {

// A store's slicing of its sweeps. Read-only while sweeps run.
class SweepSlices {
public:
    // Entries (and hash buckets) one slice looks at: some tens of
    // microseconds of work, a few hundred on a loaded machine.
    static constexpr std::size_t kDefaultSize = 64;

    std::size_t size() const noexcept { return size_; }

    // Between two slices, with the lock released: the callers that wait for
    // it go first, then the hook of the tests, on the sweeping thread.
    void pause(const StoreMutex& mutex) const {
        mutex.give_way();
        if (between_) between_();
    }

    // Tests: another slice size (at least 1) and a hook run between two
    // slices. Not thread-safe: set before any sweep runs.
    void set(std::size_t size, std::function<void()> between) {
        size_ = size == 0 ? 1 : size;
        between_ = std::move(between);
    }

private:
    std::size_t size_ = kDefaultSize;
    std::function<void()> between_;
};

// Where a sliced pass over an unordered map's buckets stopped.
struct BucketCursor {
    std::size_t next = 0;     // the first bucket not yet looked at
    std::size_t buckets = 0;  // the map's bucket count then
};

// One slice of a pass that removes the entries `doomed` selects: the buckets
// from `at` on, about `budget` entries and buckets in all. What it removes
// goes to `removed`, for the caller to free once it has let go of the lock.
// Removing never changes a map's buckets, so an entry that is there when the
// pass starts and stays is looked at; a map that grew since the last slice
// has new buckets, and the pass starts over (rare: a map grows by doubling).
// Returns whether buckets are left. Run with the map's lock held.
template <class Map, class Doomed>
bool erase_slice(Map& map, BucketCursor& at, std::size_t budget, Doomed& doomed,
                 std::vector<typename Map::node_type>& removed) {
    if (at.buckets != map.bucket_count()) at = BucketCursor{0, map.bucket_count()};
    std::vector<const typename Map::key_type*> keys;
    for (std::size_t seen = 0; at.next < at.buckets && seen < budget; ++at.next) {
        ++seen;
        for (auto it = map.begin(at.next); it != map.end(at.next); ++it, ++seen)
            if (doomed(*it)) keys.push_back(&it->first);
        // Taken out after the bucket's walk: a bucket iterator cannot erase.
        for (const auto* key : keys) removed.push_back(map.extract(*key));
        keys.clear();
    }
    return at.next < at.buckets;
}

// Removes every entry of `map` that `doomed` selects, one slice at a time
// under `mutex`, which guards the map; the removed entries are freed without
// the lock. Entries added meanwhile may or may not be looked at.
template <class Map, class Doomed>
void sweep_in_slices(StoreMutex& mutex, const SweepSlices& slices, Map& map, Doomed doomed) {
    BucketCursor at;
    for (;;) {
        std::vector<typename Map::node_type> removed;
        bool more;
        {
            std::lock_guard lock(mutex);
            more = erase_slice(map, at, slices.size(), doomed, removed);
        }
        removed.clear();
        if (!more) return;
        slices.pause(mutex);
    }
}

}  // namespace kelto
