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

// One check in a statement of its own.
asio::awaitable<Result<Decision>> decide_alone(std::shared_ptr<pg::Pool> pool, std::string stored_bucket,
                                               std::string key, Limit limit) {
    std::vector<PairRun> runs;
    runs.push_back(PairRun{std::move(stored_bucket), std::move(key), limit, 1});
    auto outcomes = co_await decide_on_server(std::move(pool), std::move(runs));
    if (!outcomes.front()) co_return std::move(outcomes.front()).error();
    co_return outcomes.front()->decisions.front();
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
    // check, which its caller awaits itself.
    struct Part {
        PairState* pair;
        Limit limit;
        Calls calls;
    };
    using Batch = std::vector<Part>;
    static constexpr std::string_view kWhat = "check";

    explicit CheckPlan(std::shared_ptr<pg::Pool> p) : pool(std::move(p)), slots(pool->limits().max_connections) {}

    const std::shared_ptr<pg::Pool> pool;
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

    // A statement ended: its pairs are free again (listed if checks came for
    // them meanwhile, else gone), and its slot carries the next statement,
    // or is given up when nothing waits.
    Batch next_locked(const Batch& ended) {
        for (const Part& part : ended) {
            PairState* pair = part.pair;
            pair->out = false;
            if (!pair->waiting.empty()) {
                pair->listed = true;
                ready.push_back(pair);
            } else {
                forget_locked(*pair);
            }
        }
        Batch next = take_statement_locked();
        if (next.empty()) slots.give_back();
        return next;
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

    asio::awaitable<Result<Value>> run_alone(const Batch&, Item item) {
        co_return co_await decide_alone(pool, std::move(item.bucket), std::move(item.key), item.limit);
    }

    // Hands each check of the statement its outcome: the Decision of its
    // place in its pair's run, or its run's failure.
    asio::awaitable<void> run(const Batch& statement) {
        std::vector<PairRun> runs;
        runs.reserve(statement.size());
        for (const Part& part : statement)
            runs.push_back(PairRun{part.pair->bucket, part.pair->key, part.limit,
                                   static_cast<std::uint32_t>(part.calls.size())});
        auto outcomes = co_await decide_on_server(pool, std::move(runs));
        for (std::size_t p = 0; p < statement.size(); ++p) {
            const Calls& calls = statement[p].calls;
            for (std::size_t i = 0; i < calls.size(); ++i) {
                if (outcomes[p]) calls[i]->deliver(outcomes[p]->decisions[i]);
                else calls[i]->deliver(outcomes[p].error());
            }
        }
    }

private:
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
    : checks_(std::make_shared<Combiner<CheckPlan>>(std::move(pool))) {}

asio::awaitable<Result<Decision>> CheckCombiner::check(std::string stored_bucket, std::string key,
                                                       Limit limit) const {
    if (!fits_in_arrays(stored_bucket) || !fits_in_arrays(key)) {
        co_return co_await decide_alone(checks_->plan().pool, std::move(stored_bucket), std::move(key), limit);
    }
    // (Named: GCC 12 destroys aggregate temporaries inside a co_await
    // expression twice.)
    CheckPlan::Item item{std::move(stored_bucket), std::move(key), limit};
    co_return co_await checks_->call(std::move(item));
}

}  // namespace kelto
