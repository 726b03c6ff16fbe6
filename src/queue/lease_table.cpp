/*
 * Keeps the receipt-to-lease map a client uses to settle leased jobs. Receipts are minted from the
 * job id and a counter; leases are stored on dequeue, then taken or copied at settlement, put back
 * when that call fails, and restamped on heartbeat, each call under the one lock.
 */
#include "queue/lease_table.hpp"

#include <chrono>
#include <string_view>

namespace kelto {

std::string mint_receipt(const JobId& id, std::uint64_t counter) {
    std::string receipt = id.to_string();
    receipt.push_back(':');
    receipt.append(std::to_string(counter));
    return receipt;
}

EpochTime wall_clock_now() { return Duration::from_chrono(std::chrono::system_clock::now().time_since_epoch()); }

LeaseTable::LeaseTable() = default;

void LeaseTable::insert_after_pruning(std::string receipt, Lease lease, EpochTime now) {
    // With now at day 10 the cutoff is day 9: an entry stamped exactly at day 9 is dropped, one a
    // nanosecond later stays.
    const EpochTime cutoff = now.saturating_sub(kStaleAfter);
    // The payload is cleared before the entry is stored, so a stored lease never holds its bytes.
    lease.payload = Bytes();
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](const auto& entry) { return entry.second.leased_until <= cutoff; });
    entries_.insert_or_assign(std::move(receipt), std::move(lease));
}

std::optional<Lease> LeaseTable::take(const std::string& receipt) {
    std::lock_guard lock(mutex_);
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
    it->second.leased_until = now;
    return true;
}

std::size_t LeaseTable::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

}  // namespace kelto
