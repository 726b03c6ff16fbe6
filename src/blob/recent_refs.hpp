// The file each key's row named when this process last saw it (its last get
// or put of the key): a guess at what a get will find, so that the body can
// be read while the row is. Only ever a guess: a get answers from the row,
// and uses a body read from the guessed file only when the row names that
// very file. That is sound because a file a row has named never changes:
// every put writes a name of its own (a fresh one, or an empty spare made
// for it), and its row names it only once the body is whole and flushed.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace kelto {

// Thread-safe. Holds at most `capacity` keys: past that, an arbitrary one
// makes way.
class RecentRefs {
public:
    explicit RecentRefs(std::size_t capacity) noexcept : capacity_(capacity) {}

    std::optional<std::string> find(const std::string& stored_key) const;
    void remember(const std::string& stored_key, const std::string& data_ref);
    void forget(const std::string& stored_key);

private:
    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::string> refs_;
};

}  // namespace kelto
