/*
 * Hands out pre-made spare file names from a FIFO under one mutex. take pops young spares, passing
 * stale ones back for removal, and may ask its caller to make a batch, who then reports made() or
 * failed(). Every call except failed and size first checks the process generation, dropping spares
 * carried across fork().
 */
#include "blob/spare_files.hpp"

#include "runtime/runtime.hpp"

namespace kelto {

SpareFiles::SpareFiles(std::function<std::uint64_t()> generation)
    : generation_of_process_(generation ? std::move(generation) : [] { return fork_generation(); }),
      generation_(generation_of_process_()) {}

void SpareFiles::adopt_locked() {
    const std::uint64_t now = generation_of_process_();
    if (now == generation_) return;
    generation_ = now;
    spares_.clear();
    last_take_.reset();
    making_ = false;  // the parent's batch ends in the parent
}

SpareFiles::Take SpareFiles::take(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    adopt_locked();
    Take out;
    if (closed_) return out;
    while (!spares_.empty() && !out.ref) {
        Spare spare = std::move(spares_.front());
        spares_.pop_front();
        // A clock set back counts as stale too: its age is unknown.
        if (spare.born <= now && now - spare.born < kMaxAge)
            out.ref = std::move(spare.ref);
        else
            out.stale.push_back(std::move(spare.ref));
    }
    // A batch is asked for only when this take comes within kPace of the last (10 min / 32 = 18.75
    // s) and no batch is in progress; a clock set back breaks the pace.
    const bool keeping_pace = last_take_ && *last_take_ <= now && now - *last_take_ <= kPace;
    last_take_ = now;
    if (keeping_pace && !making_ && spares_.size() < kLow) {
        making_ = true;
        out.make_batch = true;
    }
    return out;
}

std::vector<std::string> SpareFiles::made(std::vector<std::string> refs, Clock::time_point began) {
    std::lock_guard lock(mutex_);
    const std::uint64_t asked_in = generation_;
    adopt_locked();
    // asked_in is taken before adopt_locked, so a batch asked for before a fork is handed back for
    // removal rather than filed as spares.
    if (closed_ || asked_in != generation_) return refs;
    making_ = false;
    for (auto& ref : refs) spares_.push_back(Spare{std::move(ref), began});
    return {};
}

void SpareFiles::failed() {
    std::lock_guard lock(mutex_);
    making_ = false;
}

std::vector<std::string> SpareFiles::close() {
    std::lock_guard lock(mutex_);
    adopt_locked();
    closed_ = true;
    std::vector<std::string> left;
    left.reserve(spares_.size());
    for (auto& spare : spares_) left.push_back(std::move(spare.ref));
    spares_.clear();
    return left;
}

std::size_t SpareFiles::size() const {
    std::lock_guard lock(mutex_);
    return spares_.size();
}

}  // namespace kelto
