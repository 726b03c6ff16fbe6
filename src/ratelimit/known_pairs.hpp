// Which pairs a limiter's recent statements found a row for: those checks
// can try the statement that only updates. Bounded: it remembers about
// kCapacity pairs, each new one pushing out the oldest of a small set of
// its neighbours, so a limiter checking millions of keys holds no more.
// Pairs are held by a 64-bit hash of their ids; a pair taken for another of
// the same hash, like one pushed out, costs one statement more at worst,
// never a wrong count (the update passes over a pair that has no row, and
// the pair goes on to the statement that also inserts).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace kelto {

// Not thread-safe: guarded by its owner's lock.
class KnownPairs {
public:
    static constexpr std::size_t kWays = 4;
    static constexpr std::size_t kSets = 8192;
    static constexpr std::size_t kCapacity = kWays * kSets;

    bool contains(std::uint64_t hash) const noexcept;
    // Without memory for the table (taken with the first pair) it remembers nothing.
    void remember(std::uint64_t hash) noexcept;
    void forget(std::uint64_t hash) noexcept;

private:
    // 0 marks a free way, so the hash 0 is held as 1.
    static std::uint64_t stored(std::uint64_t hash) noexcept { return hash == 0 ? 1 : hash; }
    std::uint64_t* set_of(std::uint64_t hash) const noexcept { return ways_.get() + (hash % kSets) * kWays; }

    // kSets sets of kWays hashes, the newest first.
    std::unique_ptr<std::uint64_t[]> ways_;
};

}  // namespace kelto
