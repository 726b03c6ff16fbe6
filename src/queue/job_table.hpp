// Jobs by id for the in-memory queue: one flat array of slots (open
// addressing, linear probing), each slot the id, its keyed hash and the job.
// A lookup or an insert into a table of a hundred thousand jobs reads one or
// two neighbouring slots, where a node-based map reads a bucket, the node
// before it and the node itself, each a cache miss of its own. Ids are
// hashed with a seed of the table's own (SipHash), so callers who choose
// their ids cannot make them collide. Not thread-safe: the queue's lock
// guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "common/seeded_hash.hpp"
#include "queue/queue.hpp"

namespace kelto {

template <class V>
class JobTable {
public:
    JobTable() = default;
    JobTable(const JobTable&) = delete;
    JobTable& operator=(const JobTable&) = delete;

    std::size_t size() const noexcept { return size_; }

    // The job of `id`, or nullptr.
    V* find(const JobId& id) const noexcept {
        if (size_ == 0) return nullptr;
        const std::size_t h = hash(id);
        for (std::size_t i = h & mask(); slots_[i].value; i = (i + 1) & mask())
            if (slots_[i].hash == h && slots_[i].id == id) return slots_[i].value.get();
        return nullptr;
    }

    // The job of `id`, made (value-initialized) when there was none; the
    // second member says whether it was made.
    std::pair<V*, bool> try_emplace(const JobId& id) {
        const std::size_t h = hash(id);
        if (2 * (size_ + 1) > slots_.size()) grow();
        std::size_t i = h & mask();
        for (; slots_[i].value; i = (i + 1) & mask())
            if (slots_[i].hash == h && slots_[i].id == id) return {slots_[i].value.get(), false};
        slots_[i] = Slot{h, id, std::make_unique<V>()};
        ++size_;
        return {slots_[i].value.get(), true};
    }

    // Removes the job of `id`; whether there was one.
    bool erase(const JobId& id) noexcept {
        if (size_ == 0) return false;
        const std::size_t h = hash(id);
        std::size_t hole = h & mask();
        for (;; hole = (hole + 1) & mask()) {
            if (!slots_[hole].value) return false;
            if (slots_[hole].hash == h && slots_[hole].id == id) break;
        }
        slots_[hole].value.reset();
        // Backward shift: every later slot of the run whose home is not
        // between the hole and itself moves into the hole, so that no probe
        // ever stops at a gap before reaching its id.
        for (std::size_t j = (hole + 1) & mask(); slots_[j].value; j = (j + 1) & mask()) {
            const std::size_t home = slots_[j].hash & mask();
            const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
            if (stays) continue;
            slots_[hole] = std::move(slots_[j]);
            hole = j;
        }
        --size_;
        return true;
    }

private:
    struct Slot {
        std::size_t hash = 0;
        JobId id;
        std::unique_ptr<V> value;  // none: the slot is free
    };

    std::size_t hash(const JobId& id) const noexcept {
        return sip_(std::string_view(reinterpret_cast<const char*>(id.bytes.data()), id.bytes.size()));
    }
    std::size_t mask() const noexcept { return slots_.size() - 1; }

    // Twice the slots (at least 16): the table stays at most half full.
    void grow() {
        std::vector<Slot> old(slots_.empty() ? 16 : 2 * slots_.size());
        old.swap(slots_);
        for (Slot& s : old) {
            if (!s.value) continue;
            std::size_t i = s.hash & mask();
            while (slots_[i].value) i = (i + 1) & mask();
            slots_[i] = std::move(s);
        }
    }

    SeededHash sip_;
    std::vector<Slot> slots_;  // a power of two in size, or empty
    std::size_t size_ = 0;
};

}  // namespace kelto
