/*
 * Lock-free: each caller adds its rows with one atomic add, then moves the shared mark forward by
 * doubling it until it lies above the new total.
 */
#include "pg/growth_marks.hpp"

#include <limits>

namespace kelto::pg {

bool GrowthMarks::add(std::uint64_t rows) noexcept {
    if (rows == 0) return false;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t before = total_.fetch_add(rows, std::memory_order_relaxed);
    const std::uint64_t total = before > kMax - rows ? kMax : before + rows;
    std::uint64_t mark = next_mark_.load(std::memory_order_relaxed);
    bool reached = false;
    while (total >= mark && mark != kMax) {
        // For example, mark 64 and total 200: the mark doubles to 128, then to 256, and returns
        // true. Once the mark passes kMax/2 it becomes kMax and stays there, which ends the loop.
        const std::uint64_t next = mark > kMax / 2 ? kMax : mark * 2;
        // A failed exchange reloads `mark`: another caller moved it on.
        if (next_mark_.compare_exchange_weak(mark, next, std::memory_order_relaxed)) {
            reached = true;
            mark = next;
        }
    }
    return reached;
}

}  // namespace kelto::pg
