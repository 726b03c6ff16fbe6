// Memory for Argon2's block matrix, kept from one computation to the next.
//
// A hash writes, then reads at random, a matrix of m KiB (19 MiB at the
// baseline). Handed a fresh allocation every time, it pays twice: new pages
// fault in one at a time, and a region no recent hash used is cold in the
// caches, so the first write of every block waits for memory. The blocking
// pool runs each hash on whichever of its threads is free, so the
// allocator's per-thread arenas do not help: every pool thread ends up
// holding a matrix of its own (16 of them resident on 8 cores) and hashes one
// after another rarely share one; cycling through 16 regions costs ~10% more
// CPU per hash than reusing one.
//
// The pool hands out the matrix given back last, so consecutive hashes run in
// the same warm region whichever thread runs them, and it keeps only as many
// matrices as hashes run at once. A matrix starts on a 2 MiB boundary and is
// advised as huge pages where the kernel offers them (transparent huge pages
// in `madvise` or `always` mode): Argon2's reads jump across the whole
// matrix, and ten large pages stand for ~4,900 small ones in the TLB (~5%
// less CPU per hash). Finding large pages may cost a fresh mapping a moment
// in the kernel; a kept one has them already.
//
// What is kept at rest: libargon2 wipes the whole matrix before it hands it
// to the free callback (its clear-on-free, on by default and not switchable
// through the shared library's interface), so a matrix in the pool holds
// zeros, never data derived from a password. A test checks this of the
// library we link.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace kelto::auth {

// Argon2's block: the matrix of m KiB holds m of them.
inline constexpr std::size_t kArgon2BlockBytes = 1024;

class MatrixPool {
public:
    // Keeps at most `budget_bytes` of matrices between computations; a matrix
    // larger than that is mapped and unmapped each time.
    explicit MatrixPool(std::size_t budget_bytes);
    // Unmaps what is kept. Regions still out are the takers' to give back
    // before this.
    ~MatrixPool();
    MatrixPool(const MatrixPool&) = delete;
    MatrixPool& operator=(const MatrixPool&) = delete;

    // The pool Argon2's callbacks draw on: room for one baseline matrix per
    // hash the default hasher runs at once (one per core). Never destroyed: a
    // hash may still be running at exit. A child of fork() gets a pool of its
    // own. Thread-safe.
    static MatrixPool& process();

    // A writable region of `bytes` (> 0): the kept one of that size given back
    // last, or a fresh mapping. Its contents are unspecified (Argon2 writes
    // every block before reading it). Null when memory runs out. Thread-safe.
    std::uint8_t* take(std::size_t bytes) noexcept;
    // Returns what take(bytes) gave; kept when it fits the budget (the oldest
    // kept regions make room), unmapped otherwise. Null is ignored. Thread-safe.
    void give_back(std::uint8_t* memory, std::size_t bytes) noexcept;

    std::size_t budget() const noexcept { return budget_; }
    // What is kept right now (a snapshot). Thread-safe.
    std::size_t kept() const;
    std::size_t kept_bytes() const;

    // argon2_context::allocate_cbk and free_cbk over process().
    static int argon2_allocate(std::uint8_t** memory, std::size_t bytes);
    static void argon2_free(std::uint8_t* memory, std::size_t bytes);

private:
    struct Region {
        std::uint8_t* memory;
        std::size_t bytes;
    };

    const std::size_t budget_;
    mutable std::mutex mutex_;
    std::vector<Region> kept_;     // guarded by mutex_, oldest first
    std::size_t kept_bytes_ = 0;  // guarded by mutex_
};

}  // namespace kelto::auth
