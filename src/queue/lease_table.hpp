// The receipts one KeltoClient object has handed out for leased jobs: each
// receipt stands for the Lease the queue returned, which ack, nack and
// heartbeat hand back. The payload is not kept: it went to the caller in the
// Job, no settlement reads it, and an unsettled entry may live for a day.
// Only the client object that minted a receipt knows it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/seeded_hash.hpp"
#include "queue/queue.hpp"

namespace kelto {

// "<job id>:<counter>": the job's 36-character id, a colon and the counter
// value taken for this delivery, in decimal. Never fails.
std::string mint_receipt(const JobId& id, std::uint64_t counter);

// The wall clock as seconds and nanoseconds since the Unix epoch.
EpochTime wall_clock_now();

// A map from receipt to lease behind one lock. The lock is held only for the
// map work of one call, never across a queue operation, so a long-polling
// dequeue never holds up a settlement. Thread-safe.
class LeaseTable {
public:
    // An entry lives a day past its stamp: the lease end the queue reported,
    // or the time of its latest successful heartbeat.
    static constexpr Duration kStaleAfter = Duration::seconds(86'400);

    LeaseTable();

    // Drops every entry stamped at or before `now` - 1 day, then stores the
    // lease (its payload dropped) under its receipt, replacing an entry
    // already there.
    void insert_after_pruning(std::string receipt, Lease lease, EpochTime now);
    // Removes and returns the entry; nullopt for an unknown receipt.
    std::optional<Lease> take(const std::string& receipt);
    // Stores an entry again after the call that took it failed, so the
    // receipt stays usable for a retry. Does not prune.
    void put_back(std::string receipt, Lease lease);
    // A copy of the entry, which stays; nullopt for an unknown receipt.
    std::optional<Lease> copy(const std::string& receipt) const;
    // After a successful heartbeat: stamps the entry with `now` if it still
    // holds that delivery (same job id and lease token). Returns whether it did.
    bool refresh(const std::string& receipt, const JobId& id, const Uuid& token, EpochTime now);

    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    // Receipts come back from callers, so the map's hash is keyed per table.
    std::unordered_map<std::string, Lease, SeededHash> entries_;
};

}  // namespace kelto
