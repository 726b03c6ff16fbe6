// Empty files made ahead for the puts that will write them.
//
// A put's file must have its directory entry on the disk before the row
// naming it commits. Made by the put itself, that costs a create (the inode
// allocator's search: up to 0.4 ms here shortly after many removals), a
// rename and a flush of the directory, one after the other, before the file's
// own flush. Made ahead, in batches whose directory is flushed once, a put
// writes its body into a spare and flushes that file alone.
//
// This class keeps only the names; fs_files makes and writes the files. A
// name is handed out once and only while young (kMaxAge), far younger than
// the orphan sweep's hour: no sweep of any process removes a spare that is
// about to be written. Older ones are dropped, their files to be removed. A
// batch is made only while puts come often enough to use one before it goes
// stale, so a store that puts now and then makes none. A child of fork()
// starts with none: its parent may hand out the same names.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kelto {

// Thread-safe.
class SpareFiles {
public:
    using Clock = std::chrono::system_clock;
    static constexpr std::size_t kBatch = 32;
    // A batch is made once fewer than this many are left.
    static constexpr std::size_t kLow = 16;
    static constexpr auto kMaxAge = std::chrono::minutes(10);
    // Puts closer together than this use a batch before it goes stale.
    static constexpr auto kPace = std::chrono::duration_cast<Clock::duration>(kMaxAge) / kBatch;

    // `generation` tells which process this is (fork_generation by default).
    explicit SpareFiles(std::function<std::uint64_t()> generation = {});

    struct Take {
        std::optional<std::string> ref;  // a spare for this put, if one is left
        bool make_batch = false;         // this put is to have a batch made: then made() or failed()
        std::vector<std::string> stale;  // dropped spares whose files are to be removed
    };
    // What a put starting at `now` gets.
    Take take(Clock::time_point now);

    // The batch a take asked for, its files made and their directory flushed
    // since `began` (before the first was made). Returns the references to
    // remove instead: all of them once closed, or when this is another
    // process than the one that asked.
    std::vector<std::string> made(std::vector<std::string> refs, Clock::time_point began);
    // The batch a take asked for was not made; a later take asks again.
    void failed();

    // Every spare left, their files to be removed; batches made later are
    // refused (made() returns them).
    std::vector<std::string> close();

    std::size_t size() const;

private:
    struct Spare {
        std::string ref;
        Clock::time_point born;
    };
    // Forgets, without removing their files, what a parent process held.
    void adopt_locked();

    const std::function<std::uint64_t()> generation_of_process_;
    mutable std::mutex mutex_;
    std::uint64_t generation_;
    std::deque<Spare> spares_;
    std::optional<Clock::time_point> last_take_;
    bool making_ = false;
    bool closed_ = false;
};

}  // namespace kelto
