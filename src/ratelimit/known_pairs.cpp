/*
 * Keeps a bounded, set-associative record of pair hashes, allocated on the first remember. Each
 * set holds kWays entries, newest first.
 */
#include "ratelimit/known_pairs.hpp"

#include <algorithm>
#include <new>

namespace kelto {

bool KnownPairs::contains(std::uint64_t hash) const noexcept {
    if (!ways_) return false;
    const std::uint64_t h = stored(hash);
    const std::uint64_t* set = set_of(h);
    return std::find(set, set + kWays, h) != set + kWays;
}

void KnownPairs::remember(std::uint64_t hash) noexcept {
    if (!ways_) {
        // An allocation failure is swallowed: the table stays absent, so contains keeps answering
        // false.
        ways_.reset(new (std::nothrow) std::uint64_t[kCapacity]());
        if (!ways_) return;
    }
    const std::uint64_t h = stored(hash);
    std::uint64_t* set = set_of(h);
    if (std::find(set, set + kWays, h) != set + kWays) return;
    // Shifting every slot down one place drops the set's last entry and frees slot 0 for the
    // newest hash.
    std::copy_backward(set, set + kWays - 1, set + kWays);
    set[0] = h;
}

void KnownPairs::forget(std::uint64_t hash) noexcept {
    if (!ways_) return;
    const std::uint64_t h = stored(hash);
    std::uint64_t* set = set_of(h);
    std::uint64_t* at = std::find(set, set + kWays, h);
    if (at == set + kWays) return;
    // Closing the gap keeps the remaining entries in order.
    std::copy(at + 1, set + kWays, at);
    set[kWays - 1] = 0;
}

}  // namespace kelto
