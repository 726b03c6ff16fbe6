#include "ratelimit/check_combiner.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <deque>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/db_error.hpp"
#include "common/env.hpp"
#include "common/seeded_hash.hpp"
#include "pg/pool.hpp"
#include "ratelimit/known_pairs.hpp"
#include "ratelimit/pair_id.hpp"
#include "ratelimit/postgres_run.hpp"
#include "runtime/combiner.hpp"

namespace kelto {
namespace {

using Clock = std::chrono::steady_clock;

// The pause before held rows are tried again when nothing else waits: short
// at first, as another process's check lets go within a statement, growing
// while the rows stay held (an outside transaction), so that a long hold
// costs a few cheap statements a second.
constexpr auto kFirstPause = std::chrono::milliseconds(1);
constexpr auto kLongestPause = std::chrono::milliseconds(32);

// Text the server would refuse inside an array refuses the whole array.
bool fits_in_arrays(std::string_view text) noexcept {
    return text.find('\0') == std::string_view::npos && is_valid_utf8(text);
}

// What a check whose row stayed held past its wait gets: what the server's
// own lock_timeout would have answered.
Error held_too_long() {
    return map_db_error(
        DbFailure::server("55P03", "the pair's row stayed locked by another transaction past lock_timeout"));
}

}  // namespace

struct CheckPlan {
    using Value = Decision;
    struct Item {
        std::string bucket;  // stored (namespaced)
        std::string key;
        Limit limit;
        bool solo = false;  // text that cannot share a statement's arrays
        // When a statement first passed the check over because another
        // transaction held its pair's row (guarded by the combiner's lock).
        mutable std::optional<Clock::time_point> held_since;
    };
    using Call = CombinedCall<Item, Value>;
    using Calls = std::vector<std::shared_ptr<Call>>;

    // A pair that has a statement out or checks waiting; gone when it has neither.
    struct PairState {
        std::string id;  // its key in `pairs`
        std::uint64_t hash = 0;  // of id, for `known`
        std::string bucket;
        std::string key;
        bool solo = false;                          // decided in statements of its own
        std::deque<std::shared_ptr<Call>> waiting;  // in order of arrival
        bool out = false;     // a statement carrying the pair is on the server
        bool listed = false;  // in `ready` or `held`
    };

    // One pair's part of a statement: its waiting checks, or none for a lone
    // check, which its caller awaits itself. The marks are written by the
    // one coroutine that runs the statement, or under the lock, and read
    // under the lock when the statement ends.
    struct Part {
        PairState* pair;
        Limit limit;
        Calls calls;
        Calls expired;                        // held past their wait: they fail without a statement
        mutable bool passed_over = false;     // its row was held: its checks go back in line
        mutable bool let_go = false;          // a lone check's pair and slot were let go while it waits in line
        bool known = false;                   // a recent statement found the pair's row
        // Whether the statement found the pair's row (unset: it failed).
        mutable std::optional<bool> found_row;
    };
    using Batch = std::vector<Part>;
    static constexpr std::string_view kWhat = "check";

    CheckPlan(std::shared_ptr<pg::Pool> p, Duration wait)
        : pool(std::move(p)), held_wait(wait), slots(pool->limits().max_connections) {}

    const std::shared_ptr<pg::Pool> pool;
    // How long a check waits in line for a row another transaction holds;
    // zero: as long as it takes.
    const Duration held_wait;
    // The combiner of this plan, for the pauses it takes outside the slots
    // and the lone checks it sends back in line; set once, before the first
    // check.
    std::weak_ptr<Combiner<CheckPlan>> owner;
    StatementSlots slots;
    // Keys come from callers: a seeded hash keeps them from piling into one
    // slot. Nodes stay put, so the pointers below hold until a pair is erased.
    std::unordered_map<std::string, PairState, SeededHash> pairs;
    // Pairs with checks waiting and no statement out, in the order they
    // became so; the next statement takes from the front.
    std::deque<PairState*> ready;
    // Pairs whose rows the last statement found held, waiting for the next
    // statement (any statement takes them along) or for the pause to end.
    std::vector<PairState*> held;
    KnownPairs known;
    bool pausing = false;   // a pause is under way
    unsigned pauses = 0;    // pauses in a row that found the rows still held

    // A check runs alone when its pair has nothing out or waiting, no other
    // pair waits and a slot is free; else it waits, and a free slot takes
    // the statement at the front at once.
    template <class Park>
    Admission<Batch> admit_locked(const Item& item, Park park) {
        std::string id = pair_id(item.bucket, item.key);
        auto [it, fresh] = pairs.try_emplace(id);
        PairState& pair = it->second;
        if (fresh) {
            pair.hash = pairs.hash_function()(id);
            pair.id = std::move(id);
            pair.bucket = item.bucket;
            pair.key = item.key;
            pair.solo = item.solo;
        }
        if (!pair.out && !pair.listed && ready.empty() && slots.free()) {
            pair.out = true;
            slots.take();
            return {Batch{part_of_locked(pair, item.limit)}, {}};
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

    // A statement ended: its pairs are free again, those whose rows were
    // held with their checks back in line at the front, and its slot carries
    // the next statement, or is given up when nothing waits.
    Batch next_locked(const Batch& ended) {
        bool holds_slot = true;
        bool all_decided = true;
        for (const Part& part : ended) {
            // A lone check let go has told what it found when it went back in line.
            if (part.let_go) {
                holds_slot = false;
                all_decided = false;
                continue;
            }
            learn_locked(*part.pair, part.found_row);
            if (part.passed_over) {
                hold_pair_locked(*part.pair, part.calls);
                all_decided = false;
            } else {
                free_pair_locked(*part.pair);
            }
        }
        if (all_decided) pauses = 0;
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
            failed.insert(failed.end(), part.expired.begin(), part.expired.end());
            part.pair->out = false;
        }
        for (auto& [id, pair] : pairs) {
            if (pair.out) continue;  // its statement's end hands its waiting checks on
            failed.insert(failed.end(), pair.waiting.begin(), pair.waiting.end());
            pair.waiting.clear();
        }
        std::erase_if(pairs, [](const auto& entry) { return !entry.second.out; });
        ready.clear();
        held.clear();
        slots.give_back();
    }

    // A lone check whose row another transaction holds waits in line like
    // any other, its slot handed on meanwhile: the limiter's statements go
    // on serving the other pairs, and no connection waits for the row.
    asio::awaitable<Result<Value>> run_alone(const Batch& lone, Item item) {
        std::vector<PairRun> runs;
        const Part& part = lone.front();
        runs.push_back(PairRun{item.bucket, item.key, item.limit, 1, part.known});
        auto decided = co_await decide_together(pool, std::move(runs));
        part.found_row = found_row(decided.front());
        if (decided.front()) {
            if (!*decided.front()) co_return std::move(*decided.front()).error();
            co_return (*decided.front())->decisions.front();
        }
        auto combiner = owner.lock();
        if (!combiner) co_return Error::unavailable("could not schedule the check");
        co_return co_await combiner->wait_in_line(std::move(item), [&part](CheckPlan& plan, auto park) {
            part.let_go = true;
            plan.learn_locked(*part.pair, part.found_row);
            plan.hold_pair_locked(*part.pair, Calls{park()});
            return plan.hand_on_slot_locked();
        });
    }

    // Hands each check of the statement its outcome: the Decision of its
    // place in its pair's run, or its run's failure. A pair whose row
    // another transaction holds is marked, and its checks go back in line
    // when the statement ends.
    asio::awaitable<void> run(const Batch& statement) {
        std::vector<PairRun> runs;
        std::vector<const Part*> carried;
        runs.reserve(statement.size());
        carried.reserve(statement.size());
        for (const Part& part : statement) {
            for (const auto& call : part.expired) call->deliver(held_too_long());
            if (part.calls.empty()) continue;
            runs.push_back(run_of(part));
            carried.push_back(&part);
        }
        if (runs.empty()) co_return;
        auto outcomes = co_await decide_together(pool, std::move(runs));
        for (std::size_t p = 0; p < carried.size(); ++p) {
            carried[p]->found_row = found_row(outcomes[p]);
            if (outcomes[p]) hand_out(*carried[p], *outcomes[p]);
            else carried[p]->passed_over = true;
        }
    }

private:
    // A part for `pair` under `limit`, its checks still to be added; the form
    // of its statement follows from whether a recent one found its row.
    Part part_of_locked(PairState& pair, const Limit& limit) const {
        return Part{&pair, limit, {}, {}, false, false, known.contains(pair.hash), std::nullopt};
    }

    static PairRun run_of(const Part& part) {
        return PairRun{part.pair->bucket, part.pair->key, part.limit, static_cast<std::uint32_t>(part.calls.size()),
                       part.known};
    }

    // A decided run's row is there; a run passed over has its row held, or,
    // for all we know, none (a failed statement tells nothing).
    static std::optional<bool> found_row(const std::optional<Result<ServerRun>>& outcome) {
        if (!outcome) return false;
        if (!*outcome) return std::nullopt;
        return true;
    }

    // Which form the pair's next statement takes: a pair passed over may
    // have lost its row, and only the form that can insert tells.
    void learn_locked(const PairState& pair, std::optional<bool> found) {
        if (!found) return;
        if (*found) known.remember(pair.hash);
        else known.forget(pair.hash);
    }

    static void hand_out(const Part& part, const Result<ServerRun>& outcome) {
        for (std::size_t i = 0; i < part.calls.size(); ++i) {
            if (outcome) part.calls[i]->deliver(outcome->decisions[i]);
            else part.calls[i]->deliver(outcome.error());
        }
    }

    // The pair's row was held: its checks go back to the front of its line,
    // in their order, each waiting from the first time it was passed over,
    // and the pair waits for the next statement or the end of a pause.
    // Checks withdrawn meanwhile are dropped: their callers have gone.
    void hold_pair_locked(PairState& pair, const Calls& calls) {
        const auto now = Clock::now();
        for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
            if ((*it)->withdrawn) continue;
            if (!(*it)->item.held_since) (*it)->item.held_since = now;
            pair.waiting.push_front(*it);
        }
        pair.out = false;
        if (pair.waiting.empty()) return forget_locked(pair);
        pair.listed = true;
        held.push_back(&pair);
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

    bool waited_too_long(const Call& call, Clock::time_point now) const {
        return call.item.held_since && held_wait > Duration::zero() &&
               now - *call.item.held_since >= held_wait.to_chrono();
    }

    // The pair's next run: the longest line of waiting checks at the front
    // under one limit (a run steps one limit), at most kMaxChecksPerStatement
    // of them. Withdrawn checks are dropped on the way, and the checks that
    // waited for a held row past their time are set apart to fail (they come
    // first: the line keeps the order in which checks were first passed over).
    Part take_run_locked(PairState& pair, Clock::time_point now) const {
        Part part = part_of_locked(pair, pair.waiting.front()->item.limit);
        while (!pair.waiting.empty() && part.calls.size() < kMaxChecksPerStatement) {
            auto& next = pair.waiting.front();
            if (!next->withdrawn) {
                if (waited_too_long(*next, now)) {
                    part.expired.push_back(std::move(next));
                    pair.waiting.pop_front();
                    continue;
                }
                if (part.calls.empty()) part.limit = next->item.limit;
                if (!(next->item.limit == part.limit)) break;
                part.calls.push_back(std::move(next));
            }
            pair.waiting.pop_front();
        }
        return part;
    }

    static void drop_withdrawn_locked(PairState& pair) {
        while (!pair.waiting.empty() && pair.waiting.front()->withdrawn) pair.waiting.pop_front();
    }

    // The next statement: a run of each listed pair, in list order, all of
    // the first one's algorithm (a statement steps one), at most
    // kMaxPairsPerStatement; a pair whose text cannot share the arrays goes
    // alone. Pairs of the other algorithm keep their places. Held pairs ride
    // along, first, with any statement that goes out; when only they wait,
    // they go out after a pause.
    Batch take_statement_locked() {
        if (ready.empty()) {
            pause_locked();
            return {};
        }
        ready.insert(ready.begin(), held.begin(), held.end());
        held.clear();
        const auto now = Clock::now();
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
            if ((algo && pair->waiting.front()->item.limit.algo != *algo) || (pair->solo && !statement.empty())) {
                passed_over.push_back(pair);
                continue;
            }
            algo = pair->waiting.front()->item.limit.algo;
            pair->listed = false;
            pair->out = true;
            statement.push_back(take_run_locked(*pair, now));
            if (pair->solo) break;
        }
        ready.insert(ready.begin(), passed_over.begin(), passed_over.end());
        return statement;
    }

    // Held pairs alone wait: they go out again after a pause, outside the
    // slots, unless a statement takes them along before it ends.
    void pause_locked() {
        if (held.empty() || pausing) return;
        auto combiner = owner.lock();
        if (!combiner) return;
        const auto pause = std::min<Clock::duration>(kLongestPause, kFirstPause * (1u << std::min(pauses, 8u)));
        try {
            asio::co_spawn(Runtime::shared().executor(), pause_then_retry(combiner, pause), asio::detached);
            pausing = true;
            ++pauses;
        } catch (...) {
            // Without a timer the held pairs wait for the next statement to end.
        }
    }

    static asio::awaitable<void> pause_then_retry(std::weak_ptr<Combiner<CheckPlan>> owner, Clock::duration pause) {
        asio::steady_timer timer(co_await asio::this_coro::executor, pause);
        (void)co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        if (auto combiner = owner.lock()) combiner->released([](CheckPlan& plan) { return plan.end_pause_locked(); });
    }

    Batch end_pause_locked() {
        pausing = false;
        ready.insert(ready.begin(), held.begin(), held.end());
        held.clear();
        return take_free_slot_locked();
    }
};

CheckCombiner::CheckCombiner(std::shared_ptr<pg::Pool> pool, Duration held_wait)
    : checks_(std::make_shared<Combiner<CheckPlan>>(std::move(pool), held_wait)) {
    checks_->plan().owner = checks_;
}

asio::awaitable<Result<Decision>> CheckCombiner::check(std::string stored_bucket, std::string key,
                                                       Limit limit) const {
    const bool solo = !fits_in_arrays(stored_bucket) || !fits_in_arrays(key);
    // (Named: GCC 12 destroys aggregate temporaries inside a co_await
    // expression twice.)
    CheckPlan::Item item{std::move(stored_bucket), std::move(key), limit, solo, std::nullopt};
    co_return co_await checks_->call(std::move(item));
}

}  // namespace kelto
