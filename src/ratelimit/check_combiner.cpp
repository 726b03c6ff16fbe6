#include "ratelimit/check_combiner.hpp"

#include <deque>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/env.hpp"
#include "common/seeded_hash.hpp"
#include "pg/pool.hpp"
#include "ratelimit/pair_id.hpp"
#include "ratelimit/postgres_run.hpp"
#include "runtime/combiner.hpp"

namespace kelto {
namespace {

Result<Decision> only_decision(Result<ServerRun> outcome) {
    if (!outcome) return std::move(outcome).error();
    return outcome->decisions.front();
}

// Text the server would refuse inside an array refuses the whole array.
bool fits_in_arrays(std::string_view text) noexcept {
    return text.find('\0') == std::string_view::npos && is_valid_utf8(text);
}

}  // namespace

struct CheckPlan {
    using Value = Decision;
    struct Item {
        std::string bucket;  // stored (namespaced)
        std::string key;
        Limit limit;
    };
    using Call = CombinedCall<Item, Value>;
    using Calls = std::vector<std::shared_ptr<Call>>;

    // A pair that has a statement out or checks waiting; gone when it has neither.
    struct PairState {
        std::string id;  // its key in `pairs`
        std::string bucket;
        std::string key;
        std::deque<std::shared_ptr<Call>> waiting;  // in order of arrival
        bool out = false;     // a statement carrying the pair is on the server
        bool listed = false;  // in `ready`
    };

    // One pair's part of a statement: its waiting checks, or none for a lone
    // check, which its caller awaits itself. A pair whose row another
    // transaction holds is decided apart from its statement, outside the
    // statement slots, so that only its own checks wait for the row; the
    // marks say so to the statement's end (each written and read by the one
    // coroutine that runs the statement, or under the lock).
    struct Part {
        PairState* pair;
        Limit limit;
        Calls calls;
        mutable bool freed_apart = false;    // its own decision frees the pair
        mutable bool slot_handed_on = false;  // a lone check's slot went on while it waits
    };
    using Batch = std::vector<Part>;
    static constexpr std::string_view kWhat = "check";

    explicit CheckPlan(std::shared_ptr<pg::Pool> p) : pool(std::move(p)), slots(pool->limits().max_connections) {}

    const std::shared_ptr<pg::Pool> pool;
    // The combiner of this plan, for the work it does outside the slots; set
    // once, before the first check.
    std::weak_ptr<Combiner<CheckPlan>> owner;
    StatementSlots slots;
    // Keys come from callers: a seeded hash keeps them from piling into one
    // slot. Nodes stay put, so the pointers below hold until a pair is erased.
    std::unordered_map<std::string, PairState, SeededHash> pairs;
    // Pairs with checks waiting and no statement out, in the order they
    // became so; the next statement takes from the front.
    std::deque<PairState*> ready;

    // A check runs alone when its pair has nothing out or waiting, no other
    // pair waits and a slot is free; else it waits, and a free slot takes
    // the statement at the front at once.
    template <class Park>
    Admission<Batch> admit_locked(const Item& item, Park park) {
        std::string id = pair_id(item.bucket, item.key);
        auto [it, fresh] = pairs.try_emplace(id);
        PairState& pair = it->second;
        if (fresh) {
            pair.id = std::move(id);
            pair.bucket = item.bucket;
            pair.key = item.key;
        }
        if (!pair.out && !pair.listed && ready.empty() && slots.free()) {
            pair.out = true;
            slots.take();
            return {Batch{Part{&pair, item.limit, {}}}, {}};
        }
        pair.waiting.push_back(park());
        if (!pair.out && !pair.listed) {
            pair.listed = true;
            ready.push_back(&pair);
        }
        Admission<Batch> admitted;
        if (slots.free()) {
            admitted.start_now = take_statement_locked();
            if (!admitted.start_now.empty()) slots.take();
        }
        return admitted;
    }

    // A statement ended: its pairs are free again (but those decided apart,
    // which their own decisions free), and its slot carries the next
    // statement, or is given up when nothing waits.
    Batch next_locked(const Batch& ended) {
        bool holds_slot = true;
        for (const Part& part : ended) {
            if (part.slot_handed_on) holds_slot = false;
            if (!part.freed_apart) free_pair_locked(*part.pair);
        }
        return holds_slot ? hand_on_slot_locked() : take_free_slot_locked();
    }

    // Unless its outcome is in: a check not yet out is skipped when the next
    // statement is made up (marking it costs nothing however long the line);
    // one already out still counts, for nobody.
    void withdraw_locked(const std::shared_ptr<Call>& call) { call->withdrawn = true; }

    // Fails every check of `in_hand` and every waiting check: nothing can run
    // them. The statement's slot is given up.
    void strand_locked(Batch& in_hand, Calls& failed) {
        for (Part& part : in_hand) {
            failed.insert(failed.end(), part.calls.begin(), part.calls.end());
            part.pair->out = false;
        }
        for (auto& [id, pair] : pairs) {
            if (pair.out) continue;  // its statement's end hands its waiting checks on
            failed.insert(failed.end(), pair.waiting.begin(), pair.waiting.end());
            pair.waiting.clear();
        }
        std::erase_if(pairs, [](const auto& entry) { return !entry.second.out; });
        ready.clear();
        slots.give_back();
    }

    // A row another transaction holds is waited for with the slot handed
    // on, so that the limiter's statements go on serving the other pairs.
    asio::awaitable<Result<Value>> run_alone(const Batch& lone, Item item) {
        std::vector<PairRun> runs;
        runs.push_back(PairRun{std::move(item.bucket), std::move(item.key), item.limit, 1});
        auto together = co_await decide_together(pool, runs);
        if (together.front()) co_return only_decision(std::move(*together.front()));
        if (auto combiner = owner.lock()) {
            const Part& part = lone.front();
            combiner->released([&part](CheckPlan& plan) {
                part.slot_handed_on = true;
                return plan.hand_on_slot_locked();
            });
        }
        co_return only_decision(co_await decide_alone(pool, std::move(runs.front())));
    }

    // Hands each check of the statement its outcome: the Decision of its
    // place in its pair's run, or its run's failure. A pair whose row
    // another transaction holds is decided apart, and its checks get their
    // outcomes then.
    asio::awaitable<void> run(const Batch& statement) {
        std::vector<PairRun> runs;
        runs.reserve(statement.size());
        for (const Part& part : statement) runs.push_back(run_of(part));
        auto outcomes = co_await decide_together(pool, std::move(runs));
        for (std::size_t p = 0; p < statement.size(); ++p) {
            if (outcomes[p]) hand_out(statement[p], *outcomes[p]);
            else decide_apart(statement[p]);
        }
    }

private:
    static PairRun run_of(const Part& part) {
        return PairRun{part.pair->bucket, part.pair->key, part.limit, static_cast<std::uint32_t>(part.calls.size())};
    }

    static void hand_out(const Part& part, const Result<ServerRun>& outcome) {
        for (std::size_t i = 0; i < part.calls.size(); ++i) {
            if (outcome) part.calls[i]->deliver(outcome->decisions[i]);
            else part.calls[i]->deliver(outcome.error());
        }
    }

    // Decides the part on its own, on the shared runtime; the pair stays out
    // until then, so its later checks keep their order behind it.
    void decide_apart(const Part& part) {
        auto combiner = owner.lock();
        if (!combiner) return hand_out(part, Error::unavailable("could not schedule the check"));
        part.freed_apart = true;
        try {
            asio::co_spawn(Runtime::shared().executor(), decide_held(combiner, pool, part), asio::detached);
        } catch (...) {
            hand_out(part, Error::unavailable("could not schedule the check"));
            free_apart(*combiner, part.pair);
        }
    }

    static asio::awaitable<void> decide_held(std::shared_ptr<Combiner<CheckPlan>> combiner,
                                             std::shared_ptr<pg::Pool> pool, Part part) {
        PairRun run = run_of(part);
        auto outcome = co_await decide_alone(std::move(pool), std::move(run));
        hand_out(part, outcome);
        free_apart(*combiner, part.pair);
    }

    static void free_apart(Combiner<CheckPlan>& combiner, PairState* pair) noexcept {
        combiner.released([pair](CheckPlan& plan) {
            plan.free_pair_locked(*pair);
            return plan.take_free_slot_locked();
        });
    }

    // The pair is free again: listed if checks came for it meanwhile, else gone.
    void free_pair_locked(PairState& pair) {
        pair.out = false;
        if (!pair.waiting.empty()) {
            pair.listed = true;
            ready.push_back(&pair);
        } else {
            forget_locked(pair);
        }
    }

    // A statement slot carries the next statement, or is given up when
    // nothing waits.
    Batch hand_on_slot_locked() {
        Batch next = take_statement_locked();
        if (next.empty()) slots.give_back();
        return next;
    }

    // A free slot, if any, takes the next statement.
    Batch take_free_slot_locked() {
        if (!slots.free()) return {};
        Batch next = take_statement_locked();
        if (!next.empty()) slots.take();
        return next;
    }

    // Erases a pair that has no statement out and nothing waiting (by
    // iterator: its id lives in the node being erased).
    void forget_locked(const PairState& pair) {
        if (auto it = pairs.find(pair.id); it != pairs.end()) pairs.erase(it);
    }

    static void drop_withdrawn_locked(PairState& pair) {
        while (!pair.waiting.empty() && pair.waiting.front()->withdrawn) pair.waiting.pop_front();
    }

    // The pair's next run: the longest line of waiting checks at the front
    // under one limit (a run steps one limit), at most kMaxChecksPerStatement
    // of them. Withdrawn checks are dropped on the way.
    static Part take_run_locked(PairState& pair) {
        Part part{&pair, pair.waiting.front()->item.limit, {}};
        while (!pair.waiting.empty() && part.calls.size() < kMaxChecksPerStatement) {
            auto& next = pair.waiting.front();
            if (!next->withdrawn) {
                if (!(next->item.limit == part.limit)) break;
                part.calls.push_back(std::move(next));
            }
            pair.waiting.pop_front();
        }
        return part;
    }

    // The next statement: a run of each listed pair, in list order, all of
    // the first one's algorithm (a statement steps one), at most
    // kMaxPairsPerStatement. Pairs of the other algorithm keep their places.
    Batch take_statement_locked() {
        Batch statement;
        std::vector<PairState*> passed_over;
        std::optional<RateLimitAlgo> algo;
        while (!ready.empty() && statement.size() < kMaxPairsPerStatement) {
            PairState* pair = ready.front();
            ready.pop_front();
            drop_withdrawn_locked(*pair);
            if (pair->waiting.empty()) {  // every check it had was withdrawn
                pair->listed = false;
                forget_locked(*pair);
                continue;
            }
            if (algo && pair->waiting.front()->item.limit.algo != *algo) {
                passed_over.push_back(pair);
                continue;
            }
            algo = pair->waiting.front()->item.limit.algo;
            pair->listed = false;
            pair->out = true;
            statement.push_back(take_run_locked(*pair));
        }
        ready.insert(ready.begin(), passed_over.begin(), passed_over.end());
        return statement;
    }
};

CheckCombiner::CheckCombiner(std::shared_ptr<pg::Pool> pool)
    : checks_(std::make_shared<Combiner<CheckPlan>>(std::move(pool))) {
    checks_->plan().owner = checks_;
}

asio::awaitable<Result<Decision>> CheckCombiner::check(std::string stored_bucket, std::string key,
                                                       Limit limit) const {
    if (!fits_in_arrays(stored_bucket) || !fits_in_arrays(key)) {
        PairRun run{std::move(stored_bucket), std::move(key), limit, 1};
        co_return only_decision(co_await decide_alone(checks_->plan().pool, std::move(run)));
    }
    // (Named: GCC 12 destroys aggregate temporaries inside a co_await
    // expression twice.)
    CheckPlan::Item item{std::move(stored_bucket), std::move(key), limit};
    co_return co_await checks_->call(std::move(item));
}

}  // namespace kelto
