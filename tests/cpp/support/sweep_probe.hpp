// Watches a memory store's sweep that works in slices, through the hook the
// sweep runs between two slices: the store's size at each pause, and one call
// made from another thread at a chosen pause, which could never finish if the
// sweep still held the store's lock there.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <vector>

namespace kelto::test {

class SweepProbe {
public:
    // `size` reads the store's size (it takes the store's lock); `meanwhile`
    // is the call made from another thread at pause `at` (counted from 1).
    SweepProbe(std::function<std::size_t()> size, std::function<void()> meanwhile, std::size_t at = 3)
        : size_(std::move(size)), meanwhile_(std::move(meanwhile)), at_(at) {}

    // The hook to hand the store; runs on the sweeping thread.
    std::function<void()> hook() {
        return [this] {
            sizes.push_back(size_());
            if (sizes.size() != at_) return;
            auto other = std::async(std::launch::async, meanwhile_);
            // Only a hang fails here: the sweep would hold the lock for ever.
            ASSERT_EQ(other.wait_for(std::chrono::seconds(120)), std::future_status::ready);
            other.get();
            called = true;
        };
    }

    // The sweep went from `from` entries down in at least `pauses` pauses,
    // none of its slices removing more than `slice`, and made its call.
    // `added` entries the call meanwhile may have added on the way.
    void expect_slices(std::size_t from, std::size_t slice, std::size_t pauses, std::size_t added = 0) const {
        EXPECT_TRUE(called) << "the call meanwhile was not made: too few pauses";
        EXPECT_GE(sizes.size(), pauses);
        std::size_t last = from;
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            const std::size_t grown = i >= at_ ? added : 0;
            EXPECT_LE(sizes[i], last + grown) << "pause " << i + 1;
            EXPECT_GE(sizes[i] + slice, last) << "pause " << i + 1 << ": a slice removed more than a slice";
            last = sizes[i];
        }
    }

    std::vector<std::size_t> sizes;
    bool called = false;

private:
    std::function<std::size_t()> size_;
    std::function<void()> meanwhile_;
    std::size_t at_;
};

}  // namespace kelto::test
