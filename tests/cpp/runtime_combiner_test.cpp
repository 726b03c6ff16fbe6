// The combiner's skeleton, driven by a plan whose statements wait until the
// test lets them end: who runs alone, who waits, what goes together, and
// what a cancelled or abandoned call leaves behind.
#include <gtest/gtest.h>

#include <asio.hpp>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "runtime/combiner.hpp"
#include "runtime/waker.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;

// What the plan's statements did, and the switch that ends each.
struct Log {
    struct Statement {
        std::vector<int> items;
        bool alone;
        std::shared_ptr<Waker> end;
    };

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Statement> statements;
    int parked = 0;

    std::shared_ptr<Waker> begin(std::vector<int> items, bool alone, const asio::any_io_executor& ex) {
        auto end = std::make_shared<Waker>(ex);
        {
            std::lock_guard lock(mutex);
            statements.push_back({std::move(items), alone, end});
        }
        changed.notify_all();
        return end;
    }
    void note_parked() {
        {
            std::lock_guard lock(mutex);
            ++parked;
        }
        changed.notify_all();
    }
    // Waits (a limit only catches hangs) until `n` statements have begun.
    Statement started(std::size_t n) {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(changed.wait_for(lock, 20s, [&] { return statements.size() >= n; })) << "statement " << n;
        return statements.at(n - 1);
    }
    void await_parked(int n) {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(changed.wait_for(lock, 20s, [&] { return parked >= n; })) << "parked " << n;
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return statements.size();
    }
};

// One statement at a time; each answers a call with ten times its item.
struct TenfoldPlan {
    using Value = int;
    using Item = int;
    using Call = CombinedCall<Item, Value>;
    struct Batch {
        std::vector<std::shared_ptr<Call>> calls;
        bool empty() const noexcept { return calls.empty(); }
    };
    static constexpr std::string_view kWhat = "test";

    explicit TenfoldPlan(std::shared_ptr<Log> l) : log(std::move(l)) {}

    std::shared_ptr<Log> log;
    StatementSlots slots{1};
    std::vector<std::shared_ptr<Call>> waiting;

    template <class Park>
    Admission<Batch> admit_locked(const Item&, Park park) {
        if (slots.free() && waiting.empty()) {
            slots.take();
            return {Batch{}, {}};
        }
        waiting.push_back(park());
        log->note_parked();
        return {};
    }
    Batch next_locked(const Batch&) {
        if (waiting.empty()) {
            slots.give_back();
            return {};
        }
        return Batch{std::exchange(waiting, {})};
    }
    void withdraw_locked(const std::shared_ptr<Call>& call) { std::erase(waiting, call); }
    void strand_locked(Batch& in_hand, std::vector<std::shared_ptr<Call>>& failed) {
        slots.give_back();
        failed = std::move(in_hand.calls);
        failed.insert(failed.end(), waiting.begin(), waiting.end());
        waiting.clear();
    }
    asio::awaitable<Result<Value>> run_alone(const Batch&, Item item) {
        const auto ex = co_await asio::this_coro::executor;
        auto end = log->begin(std::vector<int>(1, item), true, ex);
        co_await end->wait();
        co_return item * 10;
    }
    asio::awaitable<void> run(const Batch& batch) {
        std::vector<int> items;
        for (const auto& call : batch.calls) items.push_back(call->item);
        const auto ex = co_await asio::this_coro::executor;
        auto end = log->begin(items, false, ex);
        co_await end->wait();
        for (const auto& call : batch.calls) call->deliver(call->item * 10);
    }
};

// Callers' coroutines on a loop thread of their own.
class CombinerTest : public ::testing::Test {
protected:
    void SetUp() override {
        thread_ = std::thread([this] { io_.run(); });
    }
    void TearDown() override {
        // A combined statement ends on the shared runtime a moment after its
        // callers have their outcomes, and lets go of the calls it carried
        // (whose wake-ups belong to io_) only then: io_ must outlive it.
        std::weak_ptr<Combiner<TenfoldPlan>> statements_out = combiner_;
        combiner_.reset();
        const auto limit = std::chrono::steady_clock::now() + 20s;  // only catches a hang
        while (!statements_out.expired() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
        EXPECT_TRUE(statements_out.expired()) << "a statement never ended";
        work_.reset();
        thread_.join();
    }

    std::future<Result<int>> call(int item, asio::cancellation_signal* cancel = nullptr) {
        auto done = std::make_shared<std::promise<Result<int>>>();
        auto future = done->get_future();
        auto finish = [done](std::exception_ptr, std::optional<Result<int>> r) { done->set_value(std::move(*r)); };
        auto op = boxed(combiner_->call(item));
        if (cancel) asio::co_spawn(io_, std::move(op), asio::bind_cancellation_slot(cancel->slot(), finish));
        else asio::co_spawn(io_, std::move(op), finish);
        return future;
    }

    static asio::awaitable<std::optional<Result<int>>> boxed(asio::awaitable<Result<int>> op) {
        co_await asio::this_coro::throw_if_cancelled(false);  // as the binding runs its calls
        co_return co_await std::move(op);
    }

    static int ready(std::future<Result<int>>& f) {
        EXPECT_EQ(f.wait_for(20s), std::future_status::ready);
        auto r = f.get();
        EXPECT_TRUE(r) << (r ? "" : r.error().display());
        return r ? *r : -1;
    }

    // First, so that it goes last: the log's wake-ups belong to its services.
    asio::io_context io_;
    std::shared_ptr<Log> log_ = std::make_shared<Log>();
    std::shared_ptr<Combiner<TenfoldPlan>> combiner_ = std::make_shared<Combiner<TenfoldPlan>>(log_);
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
    std::thread thread_;
};

TEST_F(CombinerTest, CallsThatArriveWhileAStatementIsOutGoTogetherInTheNext) {
    auto first = call(1);
    auto lone = log_->started(1);
    EXPECT_TRUE(lone.alone);
    EXPECT_EQ(lone.items, std::vector<int>{1});

    std::vector<std::future<Result<int>>> later;
    for (int i = 2; i <= 4; ++i) later.push_back(call(i));
    log_->await_parked(3);
    EXPECT_EQ(log_->count(), 1u);  // they wait: the one slot is taken

    lone.end->wake();
    EXPECT_EQ(ready(first), 10);
    auto combined = log_->started(2);
    EXPECT_FALSE(combined.alone);
    EXPECT_EQ(combined.items, (std::vector<int>{2, 3, 4}));  // in arrival order
    combined.end->wake();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ready(later[i]), (i + 2) * 10);

    // The slot is handed on or given back: a later call still runs (alone,
    // or carried by the statement that is just ending).
    auto again = call(5);
    auto next = log_->started(3);
    EXPECT_EQ(next.items, std::vector<int>{5});
    next.end->wake();
    EXPECT_EQ(ready(again), 50);
}

TEST_F(CombinerTest, AWaitingCallCancelledBeforeItsStatementIsWithdrawnAndFailsCancelled) {
    auto first = call(1);
    auto lone = log_->started(1);
    asio::cancellation_signal cancel;
    auto cancelled = call(2, &cancel);
    auto kept = call(3);
    log_->await_parked(2);

    asio::post(io_, [&] { cancel.emit(asio::cancellation_type::terminal); });
    ASSERT_EQ(cancelled.wait_for(20s), std::future_status::ready);
    auto got = cancelled.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), Error::cancelled());

    lone.end->wake();
    EXPECT_EQ(ready(first), 10);
    auto combined = log_->started(2);
    EXPECT_EQ(combined.items, std::vector<int>{3});  // the cancelled call never went out
    combined.end->wake();
    EXPECT_EQ(ready(kept), 30);
}

// A sink that notes what it was handed.
class NotingSink final : public Sink<int> {
public:
    explicit NotingSink(std::shared_ptr<std::promise<Result<int>>> p) : p_(std::move(p)) {}
    void deliver(Result<int> outcome) override { p_->set_value(std::move(outcome)); }

private:
    std::shared_ptr<std::promise<Result<int>>> p_;
};

TEST_F(CombinerTest, ALoneCallsWorkDestroyedUnstartedHandsItsSlotToTheCallsWaiting) {
    auto abandoned = std::make_shared<std::promise<Result<int>>>();
    auto work = combiner_->call_then(1, std::make_unique<NotingSink>(abandoned));
    ASSERT_TRUE(work);  // alone: the caller starts it

    auto waiting = call(2);
    log_->await_parked(1);
    auto handed = std::make_shared<std::promise<Result<int>>>();
    auto handed_result = handed->get_future();
    EXPECT_FALSE(combiner_->call_then(3, std::make_unique<NotingSink>(handed)));  // waits for the next statement
    log_->await_parked(2);
    EXPECT_EQ(log_->count(), 0u);

    work.reset();  // never started: its slot goes on to the calls waiting
    auto combined = log_->started(1);
    EXPECT_FALSE(combined.alone);
    EXPECT_EQ(combined.items, (std::vector<int>{2, 3}));
    combined.end->wake();
    EXPECT_EQ(ready(waiting), 20);
    EXPECT_EQ(ready(handed_result), 30);
    EXPECT_EQ(abandoned->get_future().wait_for(0s), std::future_status::timeout);  // its sink was never handed anything
}

}  // namespace
}  // namespace kelto
