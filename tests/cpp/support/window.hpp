// A span of real time that a check depends on, for tests against a real
// clock: a delayed job not yet due, a lease, a TTL or a bucket not yet
// refilled. Opened right before the call that starts the span, asked right
// after the call whose outcome depends on it. Still open, the check must
// hold; closed, a busy machine fell behind and the check would prove nothing
// either way: the test runs that round again or leaves the check out, and
// never fails for it.
#pragma once

#include <chrono>
#include <iostream>

namespace kelto::test {

class Window {
public:
    explicit Window(std::chrono::milliseconds length) : end_(std::chrono::steady_clock::now() + length) {}
    bool open() const {
        if (std::chrono::steady_clock::now() < end_) return true;
        std::cout << "[ BEHIND   ] a window of real time ran out before its check\n";
        return false;
    }

private:
    std::chrono::steady_clock::time_point end_;
};

}  // namespace kelto::test
