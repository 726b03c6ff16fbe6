// Counts the rows callers say they added to their tables and tells when the
// count reaches the next doubling (64, 128, 256, ...). A plan made before a
// doubling may have been made for a table a fraction of its size now, small
// enough to be read whole: the moments to plan again. Doublings keep that to
// a few dozen in a process's life however much it inserts.
#pragma once

#include <atomic>
#include <cstdint>

namespace kelto::pg {

class GrowthMarks {
public:
    static constexpr std::uint64_t kFirstMark = 64;

    // Adds `rows`; true when the total reached a mark it had not reached
    // before (several marks passed at once count as one). Thread-safe: of
    // callers passing the same mark together, one gets true.
    bool add(std::uint64_t rows) noexcept;

private:
    std::atomic<std::uint64_t> total_{0};
    std::atomic<std::uint64_t> next_mark_{kFirstMark};
};

}  // namespace kelto::pg
