#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/warm_runners.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;

// A limit that only catches hangs.
bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(200us);
    }
    return true;
}

// Runs `body`, then tells which thread ran it; notes its destruction.
class Probe final : public WarmRunners::Task {
public:
    explicit Probe(std::function<void()> body = [] {}, std::atomic<int>* destroyed = nullptr)
        : body_(std::move(body)), destroyed_(destroyed) {}
    ~Probe() override {
        if (destroyed_) ++*destroyed_;
    }
    void run() noexcept override { body_(); }
    void finish() noexcept override { thread_.set_value(std::this_thread::get_id()); }
    std::future<std::thread::id> ran_on() { return thread_.get_future(); }

private:
    std::function<void()> body_;
    std::atomic<int>* destroyed_;
    std::promise<std::thread::id> thread_;
};

std::thread::id run_one(WarmRunners& runners) {
    auto probe = std::make_unique<Probe>();
    auto where = probe->ran_on();
    runners.submit(std::move(probe));
    return where.get();
}

TEST(WarmRunnersTest, TheRunnerThatWentIdleLastTakesTheNextTask) {
    asio::thread_pool pool(4);
    auto runners = WarmRunners::create(pool, 1h);
    // One after another: always the same thread, though the pool has four.
    const auto first = run_one(*runners);
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(eventually([&] { return runners->idle() == 1; }));
        EXPECT_EQ(run_one(*runners), first);
    }

    // Two at once need two runners; the one that finishes second is the warm one.
    ASSERT_TRUE(eventually([&] { return runners->idle() == 1; }));
    std::promise<void> release_a, release_b;
    auto a = std::make_unique<Probe>([f = release_a.get_future().share()] { f.wait(); });
    auto b = std::make_unique<Probe>([f = release_b.get_future().share()] { f.wait(); });
    auto on_a = a->ran_on();
    auto on_b = b->ran_on();
    runners->submit(std::move(a));  // takes the idle runner
    runners->submit(std::move(b));  // none idle: a new runner on the pool
    EXPECT_EQ(runners->idle(), 0u);
    release_a.set_value();
    const auto thread_a = on_a.get();
    ASSERT_TRUE(eventually([&] { return runners->idle() == 1; }));
    release_b.set_value();
    const auto thread_b = on_b.get();
    EXPECT_NE(thread_a, thread_b);
    ASSERT_TRUE(eventually([&] { return runners->idle() == 2; }));
    EXPECT_EQ(run_one(*runners), thread_b);

    runners->close();
    pool.join();
}

// True once a plain task posted to the pool has run: with one thread, only
// after any runner gave it back.
bool pool_thread_free(asio::thread_pool& pool) {
    auto ran = std::make_shared<std::promise<void>>();  // outlives a wait that gave up
    auto done = ran->get_future();
    asio::post(pool, [ran] { ran->set_value(); });
    return done.wait_for(30s) == std::future_status::ready;
}

TEST(WarmRunnersTest, IdleRunnersGiveTheirThreadBackAfterTheLingerOrAtClose) {
    asio::thread_pool pool(1);
    auto lingering = WarmRunners::create(pool, 10ms);
    run_one(*lingering);
    EXPECT_TRUE(pool_thread_free(pool));

    auto runners = WarmRunners::create(pool, 1h);
    run_one(*runners);
    ASSERT_TRUE(eventually([&] { return runners->idle() == 1; }));
    runners->close();
    EXPECT_TRUE(pool_thread_free(pool));
    // Still served after close, by a runner that leaves when done.
    run_one(*runners);
    EXPECT_TRUE(pool_thread_free(pool));
    pool.join();
}

// Past `max_idle` waiting runners, one that finishes gives its thread back
// at once: a crowd of tasks does not keep the pool from other work.
TEST(WarmRunnersTest, NoMoreThanMaxIdleRunnersLinger) {
    asio::thread_pool pool(3);
    auto runners = WarmRunners::create(pool, 1h, 1);
    std::promise<void> release;
    auto gate = release.get_future().share();
    std::vector<std::future<std::thread::id>> ran;
    for (int i = 0; i < 3; ++i) {
        auto probe = std::make_unique<Probe>([gate] { gate.wait(); });
        ran.push_back(probe->ran_on());
        runners->submit(std::move(probe));
    }
    release.set_value();
    for (auto& r : ran) r.get();
    ASSERT_TRUE(eventually([&] { return runners->idle() == 1; }));
    // Two of the three threads are free for plain tasks at the same time.
    std::atomic<int> running{0};
    auto met = std::make_shared<std::promise<void>>();
    auto met_future = met->get_future();
    for (int i = 0; i < 2; ++i) {
        asio::post(pool, [&running, met] {
            if (++running == 2) met->set_value();
            const auto deadline = std::chrono::steady_clock::now() + 30s;
            while (running.load() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100us);
        });
    }
    EXPECT_EQ(met_future.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(runners->idle(), 1u);
    runners->close();
    pool.join();
}

TEST(WarmRunnersTest, ATaskTheStoppedPoolNeverRunsIsDestroyed) {
    std::atomic<int> destroyed{0};
    bool ran = false;
    {
        asio::thread_pool pool(1);
        auto runners = WarmRunners::create(pool, 1h);
        pool.stop();
        pool.join();
        runners->submit(std::make_unique<Probe>([&] { ran = true; }, &destroyed));
    }
    EXPECT_FALSE(ran);
    EXPECT_EQ(destroyed.load(), 1);
}

}  // namespace
}  // namespace kelto
