// Process-wide state across fork(): a child forked while another thread of
// the parent is making the state for the first time makes its own instead of
// waiting for a thread it does not have.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "runtime/per_process.hpp"

namespace kelto {
namespace {

std::atomic<pid_t> g_parent{0};
std::atomic<bool> g_entered{false};
std::atomic<bool> g_release{false};

// Its first making, in the parent, waits until the test lets it finish.
struct SlowFirst {
    const std::uint64_t generation = fork_generation();
    SlowFirst() {
        if (::getpid() != g_parent.load()) return;
        g_entered.store(true);
        while (!g_release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
};

TEST(PerProcessTest, AChildForkedDuringAFirstUseElsewhereMakesItsOwn) {
    g_parent.store(::getpid());
    std::thread first([] { per_process<SlowFirst>(); });
    while (!g_entered.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const pid_t child = ::fork();
    if (child == 0) {
        ::alarm(30);  // a wait for the parent's thread ends the child by SIGALRM instead of hanging the test
        SlowFirst& own = per_process<SlowFirst>();
        ::_exit(own.generation == fork_generation() ? 0 : 3);
    }
    int status = -1;
    if (child > 0) ::waitpid(child, &status, 0);
    g_release.store(true);
    first.join();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    EXPECT_EQ(per_process<SlowFirst>().generation, fork_generation());
}

}  // namespace
}  // namespace kelto
