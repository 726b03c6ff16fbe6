#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "auth/auth_store.hpp"
#include "auth/hash_gate.hpp"
#include "auth/password_hasher.hpp"
#include "runtime/runtime.hpp"
#include "support/block_on.hpp"

namespace kelto::auth {
namespace {

// An io_context that ran out of work is stopped until restarted.
void turn(asio::io_context& io) {
    io.restart();
    io.poll();
}

using SlotResult = std::optional<Result<HashGate::Slot>>;

asio::awaitable<void> take_slot(HashGate& gate, SlotResult& out) { out.emplace(co_await gate.acquire()); }

void spawn_take(asio::io_context& io, HashGate& gate, SlotResult& out, asio::cancellation_signal* cancel = nullptr) {
    if (cancel)
        asio::co_spawn(io, take_slot(gate, out), asio::bind_cancellation_slot(cancel->slot(), [](std::exception_ptr) {}));
    else
        asio::co_spawn(io, take_slot(gate, out), asio::detached);
}

TEST(AuthHashGateTest, WaitsForAFreeSlotWithoutBlocking) {
    asio::io_context io;
    HashGate gate(2);
    SlotResult a, b, c;
    spawn_take(io, gate, a);
    spawn_take(io, gate, b);
    spawn_take(io, gate, c);
    turn(io);
    ASSERT_TRUE(a && *a && b && *b);
    EXPECT_FALSE(c.has_value());  // third waits; poll() returned, so no thread is held
    EXPECT_EQ(gate.available(), 0u);
    (*a)->release();
    turn(io);
    ASSERT_TRUE(c && *c);
    EXPECT_TRUE((*c)->held());
    a.reset();
    b.reset();  // destruction returns the slot
    c.reset();
    EXPECT_EQ(gate.available(), 2u);
}

TEST(AuthHashGateTest, CancelledWaitersLeakNoSlot) {
    asio::io_context io;
    HashGate gate(1);
    SlotResult holder, waiter, racer;
    spawn_take(io, gate, holder);
    turn(io);
    ASSERT_TRUE(holder && *holder);

    // Cancelled while waiting: an Unavailable error, no slot taken.
    asio::cancellation_signal cancel;
    spawn_take(io, gate, waiter, &cancel);
    turn(io);
    ASSERT_FALSE(waiter.has_value());
    cancel.emit(asio::cancellation_type::terminal);
    turn(io);
    ASSERT_TRUE(waiter.has_value());
    ASSERT_FALSE(*waiter);
    EXPECT_EQ(waiter->error().kind(), Error::Kind::Unavailable);
    EXPECT_EQ(waiter->error().message(), "cancelled while waiting for a hashing slot");

    // Cancelled in the same turn as the slot is handed over: whichever wins,
    // the slot comes back once the racer's result is dropped.
    asio::cancellation_signal cancel2;
    spawn_take(io, gate, racer, &cancel2);
    turn(io);
    holder.reset();
    cancel2.emit(asio::cancellation_type::terminal);
    turn(io);
    ASSERT_TRUE(racer.has_value());
    racer.reset();
    EXPECT_EQ(gate.available(), 1u);

    SlotResult again;
    spawn_take(io, gate, again);
    turn(io);
    ASSERT_TRUE(again && *again);
}

asio::awaitable<void> hash_then_verify(PasswordHasher& hasher, std::string password, std::atomic<int>& good,
                                       std::atomic<int>& left, std::promise<void>& done) {
    auto h = co_await hasher.hash(password);
    if (h) {
        auto yes = co_await hasher.verify(password, *h);
        auto no = co_await hasher.verify(password + "x", *h);
        if (yes && *yes && no && !*no) good.fetch_add(1);
    }
    if (left.fetch_sub(1) == 1) done.set_value();
}

TEST(AuthPasswordHasherTest, ManyConcurrentHashesNeverExceedTheCap) {
    Runtime rt(4, 8);  // more blocking threads than the cap, so only the gate can hold them back
    auto hasher = PasswordHasher::create(rt, 2);
    constexpr int kJobs = 10;
    std::atomic<int> good{0}, left{kJobs};
    std::promise<void> done;
    for (int i = 0; i < kJobs; ++i)
        asio::co_spawn(rt.executor(), hash_then_verify(*hasher, "pw-" + std::to_string(i), good, left, done),
                       asio::detached);
    auto f = done.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::minutes(2)), std::future_status::ready);
    EXPECT_EQ(good.load(), kJobs);
    EXPECT_GE(hasher->peak_running(), 1u);
    EXPECT_LE(hasher->peak_running(), 2u);
    EXPECT_EQ(hasher->running(), 0u);
    rt.stop();
}

TEST(AuthPasswordHasherTest, DefaultCapIsOnePerCore) {
    Runtime rt(1, 1);
    auto hasher = PasswordHasher::create(rt);
    EXPECT_EQ(hasher->max_concurrent(), std::max(1u, std::thread::hardware_concurrency()));
    rt.stop();
}

asio::awaitable<void> hash_into(PasswordHasher& hasher, std::optional<Result<std::string>>& out) {
    out.emplace(co_await hasher.hash("pw"));
}

TEST(AuthPasswordHasherTest, CallerCancelledWhileQueuedGetsATaskFailure) {
    Runtime rt(1, 4);
    auto hasher = PasswordHasher::create(rt, 1);
    asio::io_context io;
    std::optional<Result<std::string>> first, second, third;
    asio::cancellation_signal cancel;
    asio::co_spawn(io, hash_into(*hasher, first), asio::detached);
    turn(io);  // first holds the only slot and is hashing
    asio::co_spawn(io, hash_into(*hasher, second), asio::bind_cancellation_slot(cancel.slot(), [](std::exception_ptr) {}));
    turn(io);
    cancel.emit(asio::cancellation_type::terminal);
    io.restart();
    io.run();
    ASSERT_TRUE(first && *first) << (first ? first->error().display() : "not run");
    ASSERT_TRUE(second.has_value());
    if (!*second) {  // it may have been handed the slot before the cancellation landed
        EXPECT_EQ(second->error().kind(), Error::Kind::Backend);
        EXPECT_EQ(second->error().message(), "hash task failed: cancelled while waiting for a hashing slot");
    }
    // The slot is free again.
    asio::co_spawn(io, hash_into(*hasher, third), asio::detached);
    io.restart();
    io.run_for(std::chrono::minutes(1));  // bounded: a leaked slot would park it forever
    ASSERT_TRUE(third && *third);
    EXPECT_LE(hasher->peak_running(), 1u);
    rt.stop();
}

// The caller is cancelled and every outside reference to the hasher is gone
// while Argon2 is still running on the blocking pool: the running job must
// keep the hasher (its counters, its gate) alive until it has finished.
// Under ASan a job that only held `this` reads freed memory here.
TEST(AuthPasswordHasherTest, JobKeepsTheHasherAliveAfterTheCallerAndOwnerAreGone) {
    Runtime rt(1, 2);
    auto hasher = PasswordHasher::create(rt, 1);
    std::weak_ptr<PasswordHasher> watch = hasher;
    std::promise<void> caller_done;
    asio::cancellation_signal cancel;
    std::optional<Result<std::string>> out;
    asio::co_spawn(rt.executor(), hash_into(*hasher, out),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) { caller_done.set_value(); }));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (hasher->running() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    ASSERT_EQ(hasher->running(), 1u);
    asio::post(rt.executor(), [&] { cancel.emit(asio::cancellation_type::terminal); });
    hasher.reset();  // the owner lets go while the computation runs

    auto f = caller_done.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::minutes(1)), std::future_status::ready);
    // The job drops its reference right after handing over its result.
    while (!watch.expired() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(watch.expired());
    rt.stop();
}

template <class T>
T run(asio::awaitable<T> op) {
    return test::block_on(std::move(op));
}

// A store with nothing but the shared hashing behaviour.
class HashOnlyStore final : public AuthStore {
public:
    explicit HashOnlyStore(std::shared_ptr<PasswordHasher> h) : AuthStore(std::move(h)) {}
    std::string_view provider() const noexcept override { return "test"; }
    bool durable() const noexcept override { return false; }
    std::string_view caveats() const noexcept override { return "none"; }
    asio::awaitable<Result<std::string>> create_session(std::string, Duration, Duration) override { co_return unused(); }
    asio::awaitable<Result<std::optional<SessionInfo>>> validate_session(std::string) override { co_return unused(); }
    asio::awaitable<Status> revoke_session(std::string) override { co_return unused(); }
    asio::awaitable<Result<std::uint64_t>> revoke_all_sessions(std::string) override { co_return unused(); }
    asio::awaitable<Result<ApiKey>> create_api_key(std::string, std::string) override { co_return unused(); }
    asio::awaitable<Result<std::optional<ApiKeyInfo>>> verify_api_key(std::string) override { co_return unused(); }
    asio::awaitable<Result<bool>> revoke_api_key(std::string) override { co_return unused(); }
    asio::awaitable<Result<std::string>> create_token(std::string, std::string, Duration) override { co_return unused(); }
    asio::awaitable<Result<std::optional<std::string>>> consume_token(std::string, std::string) override {
        co_return unused();
    }

private:
    static Error unused() { return Error::backend("not part of this test"); }
};

TEST(AuthStoreHashingTest, ChecksThenHashesOnTheBlockingPool) {
    Runtime rt(1, 2);
    HashOnlyStore store(PasswordHasher::create(rt, 2));
    EXPECT_EQ(store.primitive(), Primitive::Auth);

    auto empty = run(store.hash_password(""));
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().display(), Error::invalid("password must not be empty").display());
    auto too_long = run(store.hash_password(std::string(4097, 'p')));
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().kind(), Error::Kind::Limit);
    EXPECT_EQ(too_long.error().message(), "password is 4097 bytes; max is 4096");

    const std::string longest(4096, 'p');
    auto h = run(store.hash_password(longest));
    ASSERT_TRUE(h) << h.error().display();
    EXPECT_TRUE(run(store.verify_password(longest, *h)).value());
    EXPECT_FALSE(run(store.verify_password(longest.substr(1), *h)).value());
    EXPECT_FALSE(store.needs_rehash(*h));
    EXPECT_TRUE(store.needs_rehash("not a hash"));

    // Size is checked before the text is read at all.
    auto big = run(store.verify_password("pw", "$argon2id$" + std::string(1015, 'x')));
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().kind(), Error::Kind::Limit);
    EXPECT_EQ(big.error().message(), "password hash exceeds the maximum size");
    auto empty_pw = run(store.verify_password("", std::string(1025, 'x')));
    EXPECT_EQ(empty_pw.error().message(), "password must not be empty");
    auto malformed = run(store.verify_password("pw", ""));
    ASSERT_FALSE(malformed);
    EXPECT_EQ(malformed.error().kind(), Error::Kind::Invalid);
    EXPECT_EQ(malformed.error().message(), "malformed password hash: empty string");
    EXPECT_FALSE(run(store.verify_password("pw", "$argon2id$v=19$m=19456,t=2,p=1")).value());
    rt.stop();
}

}  // namespace
}  // namespace kelto::auth
