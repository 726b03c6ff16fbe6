#include <gtest/gtest.h>

#include <argon2.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "auth/argon2_memory.hpp"
#include "auth/password.hpp"

namespace kelto::auth {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

bool all_zero(const std::uint8_t* p, std::size_t n) {
    return std::all_of(p, p + n, [](std::uint8_t b) { return b == 0; });
}

TEST(AuthMatrixPoolTest, HandsOutTheLatestRegionOfTheSameSize) {
    MatrixPool pool(16 * kMiB);
    std::uint8_t* a = pool.take(kMiB);
    std::uint8_t* b = pool.take(kMiB);
    std::uint8_t* big = pool.take(3 * kMiB);
    ASSERT_TRUE(a && b && big);
    // Large regions start on a huge-page boundary, so the kernel can back them with huge pages.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(big) % (2 * kMiB), 0u);
    std::memset(big, 0xA5, 3 * kMiB);  // writable end to end
    pool.give_back(a, kMiB);
    pool.give_back(big, 3 * kMiB);
    pool.give_back(b, kMiB);
    EXPECT_EQ(pool.kept(), 3u);
    EXPECT_EQ(pool.kept_bytes(), 5 * kMiB);

    EXPECT_EQ(pool.take(kMiB), b);
    EXPECT_EQ(pool.take(kMiB), a);
    std::uint8_t* fresh = pool.take(kMiB);  // none of that size left: a new mapping
    EXPECT_NE(fresh, a);
    EXPECT_NE(fresh, b);
    EXPECT_NE(fresh, big);
    EXPECT_EQ(pool.take(3 * kMiB), big);
    EXPECT_EQ(pool.kept(), 0u);
    for (auto* p : {a, b, fresh}) pool.give_back(p, kMiB);
    pool.give_back(big, 3 * kMiB);
    pool.give_back(nullptr, kMiB);  // ignored
    EXPECT_EQ(pool.kept(), 4u);
}

TEST(AuthMatrixPoolTest, KeepsNoMoreThanItsBudget) {
    MatrixPool pool(4 * kMiB);
    const std::size_t size = 3 * kMiB / 2;
    std::uint8_t* r[3] = {pool.take(size), pool.take(size), pool.take(size)};
    for (auto* p : r) pool.give_back(p, size);
    // The oldest made room: two fit in 4 MiB, the first given back is gone.
    EXPECT_EQ(pool.kept(), 2u);
    EXPECT_EQ(pool.kept_bytes(), 2 * size);
    EXPECT_EQ(pool.take(size), r[2]);
    EXPECT_EQ(pool.take(size), r[1]);
    pool.give_back(r[1], size);
    pool.give_back(r[2], size);

    // Larger than the whole budget: never kept, and nothing kept is evicted for it.
    std::uint8_t* huge = pool.take(5 * kMiB);
    ASSERT_NE(huge, nullptr);
    pool.give_back(huge, 5 * kMiB);
    EXPECT_EQ(pool.kept(), 2u);
    EXPECT_EQ(pool.kept_bytes(), 2 * size);
}

TEST(AuthMatrixPoolTest, ConcurrentTakersNeverShareARegion) {
    MatrixPool pool(4 * 64 * 1024);  // fewer kept than takers: regions also come and go
    const std::size_t size = 64 * 1024;
    std::vector<std::thread> threads;
    std::vector<int> clashes(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            const auto mark = static_cast<std::uint8_t>(t + 1);
            for (int i = 0; i < 300; ++i) {
                std::uint8_t* p = pool.take(size);
                if (p == nullptr) {
                    ++clashes[t];
                    continue;
                }
                std::memset(p, mark, size);
                std::this_thread::yield();
                if (p[0] != mark || p[size - 1] != mark) ++clashes[t];
                pool.give_back(p, size);
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(clashes[t], 0) << "thread " << t;
    EXPECT_LE(pool.kept_bytes(), pool.budget());
}

// A fork while other threads take and give back must leave the child a
// usable pool (through the callbacks Argon2 calls), not a lock held by a
// thread the child does not have.
TEST(AuthMatrixPoolTest, AChildOfForkCanStillTakeAndGiveBack) {
    const std::size_t size = 40 * 1024;  // a size of this test's own
    std::atomic<bool> stop{false};
    std::vector<std::thread> busy;
    for (int t = 0; t < 4; ++t)
        busy.emplace_back([&] {
            auto& pool = MatrixPool::process();
            while (!stop.load()) pool.give_back(pool.take(size), size);
        });
    std::vector<int> statuses;
    for (int i = 0; i < 20; ++i) {
        pid_t child = ::fork();
        if (child == 0) {
            ::alarm(30);  // a deadlock ends the child by SIGALRM instead of hanging the test
            std::uint8_t* p = nullptr;
            if (MatrixPool::argon2_allocate(&p, size) != ARGON2_OK) ::_exit(2);
            p[0] = 1;
            MatrixPool::argon2_free(p, size);
            ::_exit(0);
        }
        int status = -1;
        if (child > 0) ::waitpid(child, &status, 0);
        statuses.push_back(status);
    }
    stop.store(true);
    for (auto& th : busy) th.join();
    for (std::size_t i = 0; i < statuses.size(); ++i)
        EXPECT_TRUE(WIFEXITED(statuses[i]) && WEXITSTATUS(statuses[i]) == 0) << "child " << i << " status " << statuses[i];
}

// The matrix comes back to the process pool from libargon2 wiped (a region at
// rest holds nothing derived from a password) and the next computation of the
// same size reuses it. A cost no other test uses keeps the region ours alone.
TEST(AuthMatrixPoolTest, ArgonGivesTheMatrixBackWipedAndReusesIt) {
    constexpr std::uint32_t m = 72;  // KiB
    const std::size_t bytes = std::size_t{m} * kArgon2BlockBytes;
    const std::string password = "correct horse battery staple";
    const std::uint8_t salt[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    char stored[128];
    ASSERT_EQ(argon2id_hash_encoded(1, m, 1, password.data(), password.size(), salt, sizeof salt, 32, stored,
                                    sizeof stored),
              ARGON2_OK);

    auto& pool = MatrixPool::process();
    EXPECT_GE(pool.budget(), std::size_t{argon2_default_params.m_cost} * kArgon2BlockBytes);
    auto ok = verify_password_blocking(password, stored);
    ASSERT_TRUE(ok);
    EXPECT_TRUE(*ok);
    std::uint8_t* matrix = pool.take(bytes);  // the one that verification used and gave back
    ASSERT_NE(matrix, nullptr);
    EXPECT_TRUE(all_zero(matrix, bytes));
    pool.give_back(matrix, bytes);

    auto wrong = verify_password_blocking("not the password", stored);
    ASSERT_TRUE(wrong);
    EXPECT_FALSE(*wrong);
    std::uint8_t* again = pool.take(bytes);
    EXPECT_EQ(again, matrix);
    EXPECT_TRUE(all_zero(again, bytes));
    pool.give_back(again, bytes);
}

}  // namespace
}  // namespace kelto::auth
