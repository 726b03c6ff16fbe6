// A test's wait for a condition: polled, never a guess at how long it takes.
#pragma once

#include <chrono>
#include <thread>

namespace kelto::test {

// Waits until `done()` holds, or `limit` has passed (a limit only catches a
// hang); returns done().
template <class Done>
bool wait_until(Done done, std::chrono::steady_clock::duration limit = std::chrono::minutes(2)) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done();
}

}  // namespace kelto::test
