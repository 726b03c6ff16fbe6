/*
 * Maps receipt strings to leases under one mutex, so any thread may call it. Receipts are the job
 * id, a colon and a counter, and the map hashes them with a seed drawn once per table. Inserting
 * first drops entries whose lease ended at least kStaleAfter ago. take removes an entry, put_back
 * restores it, copy reads it, and refresh matches id and token before changing it.
 */
#include "lib/python/lease_table.hpp"

#include <openssl/rand.h>

#include <chrono>
#include <cstring>
#include <string_view>

namespace kelto::py {
namespace {

// Receipts come back from Python callers, so the map's hash is keyed per table.
std::uint64_t random_seed() {
    std::uint64_t seed = 0;
    // If the random source fails, the steady clock's tick count becomes the seed.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&seed), sizeof seed) != 1)
        seed = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    return seed;
}

std::uint64_t mix(std::uint64_t h) noexcept {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return h;
}

}  // namespace

std::string mint_receipt(const JobId& id, std::uint64_t counter) {
    std::string receipt = id.to_string();
    receipt.push_back(':');
    receipt.append(std::to_string(counter));
    return receipt;
}

EpochTime wall_clock_now() { return Duration::from_chrono(std::chrono::system_clock::now().time_since_epoch()); }

std::size_t LeaseTable::SeededHash::operator()(const std::string& text) const noexcept {
    std::uint64_t h = seed;
    std::size_t i = 0;
    // Hashes whole 8-byte words; the remaining 0 to 7 bytes form the zero-padded tail below.
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + i, 8);
        h = mix(h ^ word);
    }
    std::uint64_t tail = 0;
    std::memcpy(&tail, text.data() + i, text.size() - i);
    // The length in the top byte separates texts that differ only by trailing zero bytes: "a" and
    // "a\0" share a tail but not a length.
    return static_cast<std::size_t>(mix(h ^ tail ^ (static_cast<std::uint64_t>(text.size()) << 56)));
}

LeaseTable::LeaseTable() : entries_(0, SeededHash{random_seed()}) {}

void LeaseTable::insert_after_pruning(std::string receipt, Lease lease, EpochTime now) {
    const EpochTime cutoff = now.saturating_sub(kStaleAfter);
    // Stored leases never keep their payload.
    lease.payload = Bytes();
    std::lock_guard lock(mutex_);
    // An entry is pruned when its lease_until is at or before the cutoff.
    std::erase_if(entries_, [&](const auto& entry) { return entry.second.leased_until <= cutoff; });
    entries_.insert_or_assign(std::move(receipt), std::move(lease));
}

std::optional<Lease> LeaseTable::take(const std::string& receipt) {
    std::lock_guard lock(mutex_);
    // Extracting removes and fetches in one locked step, so only one caller can take a given
    // receipt.
    auto node = entries_.extract(receipt);
    if (node.empty()) return std::nullopt;
    return std::move(node.mapped());
}

void LeaseTable::put_back(std::string receipt, Lease lease) {
    std::lock_guard lock(mutex_);
    entries_.insert_or_assign(std::move(receipt), std::move(lease));
}

std::optional<Lease> LeaseTable::copy(const std::string& receipt) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(receipt);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

bool LeaseTable::refresh(const std::string& receipt, const JobId& id, const Uuid& token, EpochTime now) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(receipt);
    if (it == entries_.end() || it->second.id != id || it->second.lease_token != token) return false;
    // Stamping now makes a refreshed entry prunable once kStaleAfter has passed.
    it->second.leased_until = now;
    return true;
}

std::size_t LeaseTable::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

}  // namespace kelto::py
