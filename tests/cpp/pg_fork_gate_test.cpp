// fork() while other threads are setting up connections: the child must be
// able to connect (no lock of libpq, OpenSSL or the resolver inherited held).
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "pg/connection.hpp"
#include "pg/fork_gate.hpp"
#include "support/block_on.hpp"

namespace kelto::pg {
namespace {

using kelto::test::block_on;
using Clock = std::chrono::steady_clock;

// A loopback port nothing listens on: connecting is refused at once.
int refused_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// No user in the URL: libpq looks the user name up under its thread lock.
asio::awaitable<bool> refused(std::string url) {
    auto settings = make_connect_settings(url, "kelto", "");
    if (!settings) co_return false;
    auto conn = co_await Connection::connect(std::move(*settings));
    co_return !conn && conn.error().kind == DbFailure::Kind::Io;
}

// Waits for the child, for long enough only to catch a hang. 0: it
// connected; -1: it hung (and was killed); else its failed status.
int wait_child(pid_t pid) {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    for (;;) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
        if (Clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

TEST(PgForkGateTest, AChildForkedWhileThreadsConnectCanConnect) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator is not safe to use in a child of a threaded fork";
#endif
    const std::string url = "postgresql://127.0.0.1:" + std::to_string(refused_port()) + "/db";
    ASSERT_TRUE(block_on(refused(url)));
    std::atomic<bool> stop{false};
    std::vector<std::thread> connecting;
    for (int i = 0; i < 3; ++i)
        connecting.emplace_back([&] {
            while (!stop.load()) (void)block_on(refused(url));
        });
    int hung = 0, failed = 0;
    for (int round = 0; round < 200 && hung == 0; ++round) {
        pid_t pid = ::fork();
        if (pid == 0) ::_exit(block_on(refused(url)) ? 0 : 1);
        ASSERT_GT(pid, 0);
        int status = wait_child(pid);
        hung += status == -1;
        failed += status > 0;
    }
    stop = true;
    for (auto& t : connecting) t.join();
    EXPECT_EQ(hung, 0);
    EXPECT_EQ(failed, 0);
}

TEST(PgForkGateTest, AForkFromInsideTheGateStillGoesAhead) {
    // The fork cannot wait for a call of its own thread (nor for one stuck
    // behind glibc's fork lock): after a bounded wait it goes ahead.
    ForkGate outer;
    {
        ForkGate inner;  // nested: must not wait for the outer one
    }
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(wait_child(pid), 0);
}

// A call stuck inside the gate while it holds libpq's thread lock (as a
// connection set-up can be) holds a fork up for one drain limit (5 s) in
// all, not for one wait on the gate and another on the lock.
TEST(PgForkGateTest, AForkWaitsForTheGateAndLibpqsLockUnderOneDeadline) {
    // The thread lock installed at load, read back by swapping it out and in.
    const pgthreadlock_t libpq_lock = PQregisterThreadLock(nullptr);
    PQregisterThreadLock(libpq_lock);
    std::promise<void> inside;
    std::atomic<bool> done{false};
    std::thread stuck([&] {
        ForkGate gate;
        libpq_lock(1);
        inside.set_value();
        while (!done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        libpq_lock(0);
    });
    inside.get_future().wait();

    const auto start = Clock::now();
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    const auto waited = Clock::now() - start;
    done = true;
    stuck.join();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(wait_child(pid), 0);
    // Both waits time out (neither ends early): the fork did wait for them.
    EXPECT_GE(waited, std::chrono::milliseconds(4900));
    // Well under the 10 s of two waits one after the other; the rest is room
    // for a loaded machine.
    EXPECT_LT(waited, std::chrono::seconds(9));
}

}  // namespace
}  // namespace kelto::pg
