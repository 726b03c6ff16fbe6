#include "auth/argon2_memory.hpp"

#include <argon2.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "auth/password.hpp"
#include "runtime/per_process.hpp"

namespace kelto::auth {
namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

std::size_t page_rounded(std::size_t bytes) {
    static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return (bytes + page - 1) / page * page;
}

// A private anonymous mapping of `bytes`. One of a huge page or more starts
// on a huge-page boundary (over-map by one, trim both ends) so the kernel can
// back it with large pages; the advice is only advice, and harmless where
// transparent huge pages are off.
std::uint8_t* map_region(std::size_t bytes) {
    const std::size_t size = page_rounded(bytes);
    const std::size_t slack = size >= kHugePage ? kHugePage : 0;
    void* raw = ::mmap(nullptr, size + slack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    if (slack == 0) return static_cast<std::uint8_t*>(raw);
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    const auto aligned = (start + kHugePage - 1) & ~(kHugePage - 1);
    if (aligned > start) ::munmap(raw, aligned - start);
    if (const std::size_t tail = start + size + slack - (aligned + size); tail > 0)
        ::munmap(reinterpret_cast<void*>(aligned + size), tail);
    ::madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
    return reinterpret_cast<std::uint8_t*>(aligned);
}

void unmap_region(std::uint8_t* memory, std::size_t bytes) { ::munmap(memory, page_rounded(bytes)); }

std::size_t process_budget() {
    const std::size_t baseline = std::size_t{argon2_default_params.m_cost} * kArgon2BlockBytes;
    return std::max(1u, std::thread::hardware_concurrency()) * baseline;
}

struct ProcessMatrixPool {
    const std::uint64_t generation = fork_generation();
    MatrixPool pool{process_budget()};
};

}  // namespace

MatrixPool::MatrixPool(std::size_t budget_bytes) : budget_(budget_bytes) {}

MatrixPool::~MatrixPool() {
    for (const Region& r : kept_) unmap_region(r.memory, r.bytes);
}

MatrixPool& MatrixPool::process() { return per_process<ProcessMatrixPool>().pool; }

std::uint8_t* MatrixPool::take(std::size_t bytes) noexcept {
    {
        std::lock_guard lock(mutex_);
        // The latest given back: the one most likely still in the caches.
        for (auto it = kept_.rbegin(); it != kept_.rend(); ++it) {
            if (it->bytes != bytes) continue;
            std::uint8_t* memory = it->memory;
            kept_.erase(std::next(it).base());
            kept_bytes_ -= bytes;
            return memory;
        }
    }
    return map_region(bytes);
}

void MatrixPool::give_back(std::uint8_t* memory, std::size_t bytes) noexcept {
    if (memory == nullptr) return;
    if (bytes > budget_) {
        unmap_region(memory, bytes);
        return;
    }
    std::lock_guard lock(mutex_);
    try {
        kept_.push_back({memory, bytes});
    } catch (...) {
        unmap_region(memory, bytes);
        return;
    }
    kept_bytes_ += bytes;
    // Past the budget only with more hashes at once than by default, or with
    // stored hashes of other sizes: rare enough to unmap under the lock.
    while (kept_bytes_ > budget_) {
        unmap_region(kept_.front().memory, kept_.front().bytes);
        kept_bytes_ -= kept_.front().bytes;
        kept_.erase(kept_.begin());
    }
}

std::size_t MatrixPool::kept() const {
    std::lock_guard lock(mutex_);
    return kept_.size();
}

std::size_t MatrixPool::kept_bytes() const {
    std::lock_guard lock(mutex_);
    return kept_bytes_;
}

int MatrixPool::argon2_allocate(std::uint8_t** memory, std::size_t bytes) {
    *memory = process().take(bytes);
    return *memory != nullptr ? ARGON2_OK : ARGON2_MEMORY_ALLOCATION_ERROR;
}

void MatrixPool::argon2_free(std::uint8_t* memory, std::size_t bytes) { process().give_back(memory, bytes); }

}  // namespace kelto::auth
