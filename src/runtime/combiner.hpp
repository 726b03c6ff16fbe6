// Calls combined into few statements under load: the one skeleton of the
// combined key-value gets, the hot-key increments and the rate-limit checks.
//
// A call runs at once, alone, in its caller's coroutine, when its plan lets
// it (a statement slot is free and nothing it must follow is out); its
// statement's end, on every way out, hands the slot on. Otherwise it waits
// in process, and the next statement to end takes it along with the calls
// waiting beside it. Combined statements run on the shared runtime, apart
// from every caller, so that one caller's cancellation never cuts short the
// statement that carries the others' calls. A waiting call cancelled before
// its statement went out is withdrawn and fails with Error::cancelled(); one
// whose statement is out counts as that statement decides, for nobody. When
// nothing can run the waiting calls (the runtime refuses new work), they fail
// with Unavailable "could not schedule the <what>" rather than wait forever.
//
// The plan says how a batch is taken and run. It provides (every *_locked
// member runs under the combiner's lock, which also guards the plan's state):
//
//   using Value;   // what one call gets
//   using Item;    // what one call brings
//   using Batch;   // what one statement carries; empty(): nothing to run
//   static constexpr std::string_view kWhat;  // "read", "increment", ...
//
//   // Lets the call run alone (returns its lone statement, holding a slot
//   // from now on), or queues the waiting call that `park()` makes (which
//   // moves the item into it: read the item first) and returns a statement
//   // that a free slot takes at once, if any.
//   template <class Park> Admission<Batch> admit_locked(const Item&, Park park);
//   // A statement ended: what it held is free again; returns the next
//   // statement for its slot, or an empty one, which gives the slot up.
//   Batch next_locked(Batch& ended);
//   // A waiting call's caller left before its outcome arrived.
//   void withdraw_locked(const std::shared_ptr<CombinedCall<Item, Value>>&);
//   // Nothing can run `in_hand`: adds its calls and every waiting call it
//   // would have carried on to `failed`, and gives its slot up.
//   void strand_locked(Batch& in_hand, std::vector<std::shared_ptr<CombinedCall<Item, Value>>>& failed);
//   // One call's statement of its own.
//   asio::awaitable<Result<Value>> run_alone(const Batch& lone, Item item);
//   // A combined statement: delivers an outcome to each call it carries.
//   asio::awaitable<void> run(const Batch& batch);
//
// A plan may also do work of its own outside the statement slots (end a
// pause, say) and report its end with released(), and a lone call its
// statement could not decide may join the calls waiting (wait_in_line).
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/sink.hpp"
#include "runtime/runtime.hpp"
#include "runtime/waker.hpp"

namespace kelto {

// Statements of one combiner at once. Two keep the server busy: one is out
// while the other's answers are handed back and the calls behind them
// gather. More split a crowd into smaller statements, each paying its own
// round trip, server process and thread wake-ups, which a crowded machine
// charges most for, and take more of a pool that other calls may share (64
// concurrent gets beside a six-job compile: 157-286k/s with two, 122-255k/s
// with four, 86-167k/s with eight; quiet, two runs level or ahead). The cost:
// a handful of calls that would rather run side by side wait their turn (4
// concurrent gets, quiet: 18-25k/s with two, 21-27k/s with four).
inline constexpr std::uint32_t kStatementsAtOnce = 2;

// The statement slots of a combiner that takes at most kStatementsAtOnce of
// a pool's connections (at least one). Not thread-safe: guarded by the
// combiner's lock.
class StatementSlots {
public:
    explicit StatementSlots(std::uint32_t pool_connections) noexcept
        : max_(std::max<std::uint32_t>(1, std::min(pool_connections, kStatementsAtOnce))) {}
    bool free() const noexcept { return running_ < max_; }
    void take() noexcept { ++running_; }
    void give_back() noexcept { --running_; }

private:
    std::uint32_t max_;
    std::uint32_t running_ = 0;  // statements out
};

template <class Plan>
class Combiner;

// One call waiting for a combined statement: what it brought, and where its
// outcome goes, a sink of its caller's or a caller's coroutine parked until
// the outcome is in.
template <class Item, class T>
class CombinedCall {
public:
    // Handed on to `sink`, from whichever thread has the outcome.
    CombinedCall(Item i, SinkPtr<T> sink) : item(std::move(i)), sink_(std::move(sink)) {}
    // Kept for a caller that awaits it on `ex`.
    CombinedCall(Item i, const asio::any_io_executor& ex) : item(std::move(i)), waker_(std::in_place, ex) {}
    CombinedCall(const CombinedCall&) = delete;
    CombinedCall& operator=(const CombinedCall&) = delete;

    const Item item;
    bool withdrawn = false;  // guarded by the combiner's lock: cancelled before its statement went out

    // Called once, by the statement that took the call, from any thread.
    void deliver(Result<T> outcome) {
        if (sink_) return sink_->deliver(std::move(outcome));
        {
            std::lock_guard lock(mutex_);
            outcome_.emplace(std::move(outcome));
        }
        waker_->wake();
    }

private:
    template <class Plan>
    friend class Combiner;

    // Awaited calls only: wakes once the outcome is in.
    Waker& waker() noexcept { return *waker_; }
    bool arrived() {
        std::lock_guard lock(mutex_);
        return outcome_.has_value();
    }
    Result<T> outcome_or_cancelled() {
        std::lock_guard lock(mutex_);
        if (outcome_) return std::move(*outcome_);
        return Error::cancelled();
    }

    SinkPtr<T> sink_;
    std::optional<Waker> waker_;
    std::mutex mutex_;
    std::optional<Result<T>> outcome_;
};

// What admit_locked decides for a call.
template <class Batch>
struct Admission {
    std::optional<Batch> lone;  // run alone, at once, holding this statement's slot
    Batch start_now;            // else: a statement a free slot takes at once (empty: none)
};

// Thread-safe. Made with std::make_shared (statements in flight keep it).
template <class Plan>
class Combiner : public std::enable_shared_from_this<Combiner<Plan>> {
public:
    using Value = typename Plan::Value;
    using Item = typename Plan::Item;
    using Batch = typename Plan::Batch;
    using Call = CombinedCall<Item, Value>;
    using CallPtr = std::shared_ptr<Call>;

    template <class... Args>
    explicit Combiner(Args&&... args) : plan_(std::forward<Args>(args)...) {}

    // One call, awaited: its outcome, or Error::cancelled() when its caller
    // is cancelled before the outcome is in.
    asio::awaitable<Result<Value>> call(Item item) {
        const auto ex = co_await asio::this_coro::executor;
        Entered entered = enter(item, ex);
        if (entered.lone) {
            // Run in this coroutine, so that its cancellation reaches the statement.
            Baton baton(this->shared_from_this(), std::move(*entered.lone));
            co_return co_await plan_.run_alone(baton.batch(), std::move(item));
        }
        co_return co_await await_outcome(std::move(entered.waiting));
    }

    // From the plan's run_alone of an awaited call, whose statement left the
    // call undecided: the call waits in line after all, as one that found no
    // slot free. `requeue(plan, park)` runs under the lock: it queues the
    // waiting call that `park()` makes (moving the item into it), lets go of
    // what the lone statement held, and returns a statement to start at once
    // (empty: none). Then waits for the outcome as call() does, cancellation
    // included.
    template <class Requeue>
    asio::awaitable<Result<Value>> wait_in_line(Item item, Requeue requeue) {
        const auto ex = co_await asio::this_coro::executor;
        CallPtr waiting;
        Batch next;
        {
            std::lock_guard lock(mutex_);
            next = requeue(plan_, [&] { return waiting = std::make_shared<Call>(std::move(item), ex); });
        }
        if (!next.empty()) start(std::move(next));
        co_return co_await await_outcome(std::move(waiting));
    }

    // The same call with its outcome handed to `sink` (from whichever thread
    // has it) instead of awaited. Returns the statement to start on the
    // runtime when the call runs alone, or nothing when it waits for the
    // next statement to end. The returned work holds a statement slot from
    // now on: destroyed unstarted, it hands the slot on (and its sink is
    // abandoned). Never blocks; any thread.
    std::optional<asio::awaitable<void>> call_then(Item item, SinkPtr<Value> sink) {
        if (auto lone = enter(item, sink)) {
            // The slot goes into the work at once, so that work never started still hands it on.
            return run_alone_then(Baton(this->shared_from_this(), std::move(*lone)), std::move(item),
                                  std::move(sink));
        }
        return std::nullopt;
    }

    const Plan& plan() const noexcept { return plan_; }
    // For wiring the plan to its combiner, before the first call.
    Plan& plan() noexcept { return plan_; }

    // Work the plan did outside the statement slots ended, or it hands a
    // slot on early: `release(plan)` runs under the lock, frees what the
    // work held and returns a statement that a slot it took runs at once
    // (empty: none). Never blocks; any thread.
    template <class Release>
    void released(Release release) noexcept {
        Batch next;
        {
            std::lock_guard lock(mutex_);
            next = release(plan_);
        }
        if (!next.empty()) start(std::move(next));
    }

private:
    // A lone statement's slot, handed on (or given up) on every way out of
    // its statement: cancellation and work destroyed unstarted included.
    class Baton {
    public:
        Baton(std::shared_ptr<Combiner> c, Batch ended) : c_(std::move(c)), ended_(std::move(ended)) {}
        Baton(Baton&&) noexcept = default;
        Baton& operator=(Baton&&) = delete;
        Baton(const Baton&) = delete;
        Baton& operator=(const Baton&) = delete;
        ~Baton() {
            if (c_) c_->hand_on(ended_);
        }
        const Batch& batch() const noexcept { return ended_; }
        Plan& plan() const noexcept { return c_->plan_; }

    private:
        std::shared_ptr<Combiner> c_;
        Batch ended_;
    };

    // Admits an awaited call: its lone statement, or the waiting call it
    // became.
    struct Entered {
        std::optional<Batch> lone;
        CallPtr waiting;
    };
    Entered enter(Item& item, const asio::any_io_executor& ex) {
        CallPtr waiting;
        Admission<Batch> admitted;
        {
            std::lock_guard lock(mutex_);
            admitted = plan_.admit_locked(item, [&] { return waiting = std::make_shared<Call>(std::move(item), ex); });
        }
        if (!admitted.start_now.empty()) start(std::move(admitted.start_now));
        return {std::move(admitted.lone), std::move(waiting)};
    }

    // Admits a call whose outcome goes to `sink`: its lone statement, or
    // nothing when it waits (with the sink).
    std::optional<Batch> enter(Item& item, SinkPtr<Value>& sink) {
        Admission<Batch> admitted;
        {
            std::lock_guard lock(mutex_);
            admitted = plan_.admit_locked(item, [&] { return std::make_shared<Call>(std::move(item), std::move(sink)); });
        }
        if (!admitted.start_now.empty()) start(std::move(admitted.start_now));
        return std::move(admitted.lone);
    }

    asio::awaitable<Result<Value>> await_outcome(CallPtr waiting) {
        // Cancelled or not, an outcome that arrived counts.
        if (auto cs = co_await asio::this_coro::cancellation_state; cs.cancelled() == asio::cancellation_type::none)
            (void)co_await waiting->waker().wait();
        co_return leave(waiting);
    }

    // An awaited call's wait ended: its outcome, or, cancelled before the
    // outcome arrived, Error::cancelled() once it no longer waits.
    Result<Value> leave(const CallPtr& waiting) {
        {
            std::lock_guard lock(mutex_);
            if (!waiting->arrived()) plan_.withdraw_locked(waiting);
        }
        return waiting->outcome_or_cancelled();
    }

    static asio::awaitable<void> run_alone_then(Baton baton, Item item, SinkPtr<Value> sink) {
        Result<Value> outcome = co_await baton.plan().run_alone(baton.batch(), std::move(item));
        sink->deliver(std::move(outcome));
    }

    // A statement ended: its slot carries the calls that queued up
    // meanwhile, or is given up.
    void hand_on(Batch& ended) noexcept {
        Batch next;
        {
            std::lock_guard lock(mutex_);
            next = plan_.next_locked(ended);
        }
        if (!next.empty()) start(std::move(next));
    }

    // Holds the statement's slot until nothing waits.
    static asio::awaitable<void> run_batches(std::shared_ptr<Combiner> self, Batch batch) {
        while (!batch.empty()) {
            co_await self->plan_.run(batch);
            Batch next;
            {
                std::lock_guard lock(self->mutex_);
                next = self->plan_.next_locked(batch);
            }
            batch = std::move(next);
        }
    }

    void start(Batch batch) noexcept {
        try {
            asio::co_spawn(Runtime::shared().executor(), run_batches(this->shared_from_this(), batch), asio::detached);
        } catch (...) {
            strand(batch);
        }
    }

    // Nothing can run them: fail the calls rather than strand them.
    void strand(Batch& batch) noexcept {
        std::vector<CallPtr> failed;
        {
            std::lock_guard lock(mutex_);
            plan_.strand_locked(batch, failed);
        }
        for (auto& call : failed)
            call->deliver(Error::unavailable("could not schedule the " + std::string(Plan::kWhat)));
    }

    std::mutex mutex_;
    Plan plan_;  // its state guarded by mutex_
};

}  // namespace kelto
