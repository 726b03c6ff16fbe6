/*
 * Maps each stored key to its last-seen file reference under one mutex; remember inserts or
 * overwrites, forget erases, find returns a copy.
 */
#include "blob/recent_refs.hpp"

namespace kelto {

std::optional<std::string> RecentRefs::find(const std::string& stored_key) const {
    std::lock_guard lock(mutex_);
    auto it = refs_.find(stored_key);
    if (it == refs_.end()) return std::nullopt;
    return it->second;
}

void RecentRefs::remember(const std::string& stored_key, const std::string& data_ref) {
    if (capacity_ == 0) return;
    std::lock_guard lock(mutex_);
    auto it = refs_.find(stored_key);
    if (it != refs_.end()) {
        if (it->second != data_ref) it->second = data_ref;
        return;
    }
    // When full, the map's first-iterated entry makes way; updating a key already held never
    // evicts.
    if (refs_.size() >= capacity_) refs_.erase(refs_.begin());
    refs_.emplace(stored_key, data_ref);
}

void RecentRefs::forget(const std::string& stored_key) {
    std::lock_guard lock(mutex_);
    refs_.erase(stored_key);
}

}  // namespace kelto
