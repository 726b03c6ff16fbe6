#include "ratelimit/check_combiner.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/db_error.hpp"
#include "common/env.hpp"
#include "common/seeded_hash.hpp"
#include "pg/pool.hpp"
#include "ratelimit/pair_id.hpp"
#include "ratelimit/postgres_run.hpp"
#include "runtime/runtime.hpp"

namespace kelto {
namespace {

// Statements of one limiter at once. Two keep the server busy: one is out
// while the other's answers are handed back and the checks behind them
// gather. More would split a crowd into smaller statements, each paying its
// own round trip and wake-ups, and take more of a pool that other calls may
// share.
constexpr std::uint32_t kStatementsAtOnce = 2;

// One waiting check: its limit and where its outcome goes.
struct CheckShare {
    CheckShare(Limit l, const asio::any_io_executor& ex) : limit(l), done(ex, 1) {}
    const Limit limit;
    std::optional<Result<Decision>> outcome;  // guarded by CheckQueues::mutex; set before `done` fires
    bool withdrawn = false;  // guarded by CheckQueues::mutex; cancelled before its statement went out
    asio::experimental::concurrent_channel<void(asio::error_code, int)> done;  // (asio 1.22 cannot build a channel of void(error_code) alone)
};

using Shares = std::vector<std::shared_ptr<CheckShare>>;

// A pair that has a statement out or checks waiting; gone when it has neither.
struct PairState {
    std::string id;  // its key in CheckQueues::pairs
    std::string bucket;
    std::string key;
    std::deque<std::shared_ptr<CheckShare>> waiting;  // in order of arrival
    bool out = false;     // a statement carrying the pair is on the server
    bool listed = false;  // in CheckQueues::ready
};

// One pair's part of a statement: its waiting checks, or none for a lone
// check, which its caller awaits itself.
struct Part {
    PairState* pair;
    Limit limit;
    Shares shares;
};
using Statement = std::vector<Part>;

}  // namespace

struct CheckQueues {
    CheckQueues(std::shared_ptr<pg::Pool> p, std::uint32_t max)
        : pool(std::move(p)), max_statements(max == 0 ? 1 : max) {}

    const std::shared_ptr<pg::Pool> pool;
    const std::uint32_t max_statements;

    std::mutex mutex;
    // Keys come from callers: a seeded hash keeps them from piling into one
    // slot. Nodes stay put, so the pointers below hold until a pair is erased.
    std::unordered_map<std::string, PairState, SeededHash> pairs;
    // Pairs with checks waiting and no statement out, in the order they
    // became so; the next statement takes from the front.
    std::deque<PairState*> ready;
    std::uint32_t running = 0;  // statements out
};

namespace {

Error cancelled() { return map_db_error(DbFailure::other("operation cancelled")); }

void deliver(CheckQueues& q, const std::shared_ptr<CheckShare>& share, Result<Decision> outcome) {
    {
        std::lock_guard lock(q.mutex);
        share->outcome.emplace(std::move(outcome));
    }
    share->done.try_send(asio::error_code{}, 0);
}

// Erases a pair that has no statement out and nothing waiting (by iterator:
// its id lives in the node being erased).
void forget_locked(CheckQueues& q, const PairState& pair) {
    if (auto it = q.pairs.find(pair.id); it != q.pairs.end()) q.pairs.erase(it);
}

void drop_withdrawn_locked(PairState& pair) {
    while (!pair.waiting.empty() && pair.waiting.front()->withdrawn) pair.waiting.pop_front();
}

// The pair's next run: the longest line of waiting checks at the front under
// one limit (a run steps one limit), at most kMaxChecksPerStatement of them.
// Withdrawn checks are dropped on the way: a cancelled caller only marks its
// check, which costs nothing however long the line.
Part take_run_locked(PairState& pair) {
    Part part{&pair, pair.waiting.front()->limit, {}};
    while (!pair.waiting.empty() && part.shares.size() < kMaxChecksPerStatement) {
        auto& next = pair.waiting.front();
        if (!next->withdrawn) {
            if (!(next->limit == part.limit)) break;
            part.shares.push_back(std::move(next));
        }
        pair.waiting.pop_front();
    }
    return part;
}

// The next statement: a run of each listed pair, in list order, all of the
// first one's algorithm (a statement steps one), at most
// kMaxPairsPerStatement. Pairs of the other algorithm keep their places.
Statement take_statement_locked(CheckQueues& q) {
    Statement statement;
    std::vector<PairState*> passed_over;
    std::optional<RateLimitAlgo> algo;
    while (!q.ready.empty() && statement.size() < kMaxPairsPerStatement) {
        PairState* pair = q.ready.front();
        q.ready.pop_front();
        drop_withdrawn_locked(*pair);
        if (pair->waiting.empty()) {  // every check it had was withdrawn
            pair->listed = false;
            forget_locked(q, *pair);
            continue;
        }
        if (algo && pair->waiting.front()->limit.algo != *algo) {
            passed_over.push_back(pair);
            continue;
        }
        algo = pair->waiting.front()->limit.algo;
        pair->listed = false;
        pair->out = true;
        statement.push_back(take_run_locked(*pair));
    }
    q.ready.insert(q.ready.begin(), passed_over.begin(), passed_over.end());
    return statement;
}

// The pairs of `ended` are free again: listed if checks came for them
// meanwhile, else gone.
void free_pairs_locked(CheckQueues& q, const Statement& ended) {
    for (const Part& part : ended) {
        PairState* pair = part.pair;
        pair->out = false;
        if (!pair->waiting.empty()) {
            pair->listed = true;
            q.ready.push_back(pair);
        } else {
            forget_locked(q, *pair);
        }
    }
}

// A statement slot carries the next statement, which is returned, or is
// given up when nothing waits.
Statement hand_on_slot_locked(CheckQueues& q) {
    Statement next = take_statement_locked(q);
    if (next.empty()) --q.running;
    return next;
}

// A statement ended: its pairs are free again and its slot goes on.
Statement statement_done(CheckQueues& q, const Statement& ended) {
    std::lock_guard lock(q.mutex);
    free_pairs_locked(q, ended);
    return hand_on_slot_locked(q);
}

// A slot goes on while the pairs it carried are still out.
Statement slot_done(CheckQueues& q) {
    std::lock_guard lock(q.mutex);
    return hand_on_slot_locked(q);
}

// Pairs decided outside the limiter's slots are free again; a free slot
// takes the checks that waited for them, in a statement that is returned.
Statement pairs_done(CheckQueues& q, const Statement& ended) {
    std::lock_guard lock(q.mutex);
    free_pairs_locked(q, ended);
    if (q.running >= q.max_statements) return {};
    Statement next = take_statement_locked(q);
    if (!next.empty()) ++q.running;
    return next;
}

// Fails every check of `statement` and every waiting check: nothing can run
// them. The statement's slot is given up.
void strand_all(CheckQueues& q, const Statement& statement) noexcept {
    Shares stranded;
    {
        std::lock_guard lock(q.mutex);
        for (const Part& part : statement) {
            stranded.insert(stranded.end(), part.shares.begin(), part.shares.end());
            part.pair->out = false;
        }
        for (auto& [id, pair] : q.pairs) {
            if (pair.out) continue;  // its statement's end hands its waiting checks on
            stranded.insert(stranded.end(), pair.waiting.begin(), pair.waiting.end());
            pair.waiting.clear();
        }
        std::erase_if(q.pairs, [](const auto& entry) { return !entry.second.out; });
        q.ready.clear();
        --q.running;
    }
    for (auto& share : stranded) deliver(q, share, Error::unavailable("could not schedule the check"));
}

PairRun run_of(const Part& part) {
    return PairRun{part.pair->bucket, part.pair->key, part.limit, static_cast<std::uint32_t>(part.shares.size())};
}

std::vector<PairRun> runs_of(const Statement& statement) {
    std::vector<PairRun> runs;
    runs.reserve(statement.size());
    for (const Part& part : statement) runs.push_back(run_of(part));
    return runs;
}

// Hands each check of the part its outcome: the Decision of its place in
// its pair's run, or its run's failure.
void hand_out(CheckQueues& q, const Part& part, const Result<ServerRun>& outcome) {
    for (std::size_t i = 0; i < part.shares.size(); ++i) {
        if (outcome) deliver(q, part.shares[i], outcome->decisions[i]);
        else deliver(q, part.shares[i], outcome.error());
    }
}

void start_statements(const std::shared_ptr<CheckQueues>& q, Statement statement) noexcept;

// A pair whose row another transaction held, decided alone: only its own
// checks wait for the row, and no statement slot waits with them.
asio::awaitable<void> decide_held(std::shared_ptr<CheckQueues> q, Part part) {
    PairRun run = run_of(part);
    auto outcome = co_await decide_alone(q->pool, std::move(run));
    hand_out(*q, part, outcome);
    Statement next = pairs_done(*q, Statement{part});
    if (!next.empty()) start_statements(q, std::move(next));
}

void start_held(const std::shared_ptr<CheckQueues>& q, const Part& part) noexcept {
    try {
        asio::co_spawn(Runtime::shared().executor(), decide_held(q, part), asio::detached);
    } catch (...) {
        for (const auto& share : part.shares) deliver(*q, share, Error::unavailable("could not schedule the check"));
        Statement next = pairs_done(*q, Statement{part});
        if (!next.empty()) start_statements(q, std::move(next));
    }
}

// Runs statements on the shared runtime, apart from every caller, so one
// caller's cancellation never cuts short the statement that carries the
// others. Holds one of the limiter's statement slots until nothing waits.
asio::awaitable<void> run_statements(std::shared_ptr<CheckQueues> q, Statement statement) {
    while (!statement.empty()) {
        auto outcomes = co_await decide_together(q->pool, runs_of(statement));
        Statement decided;
        for (std::size_t p = 0; p < statement.size(); ++p) {
            if (outcomes[p]) {
                hand_out(*q, statement[p], *outcomes[p]);
                decided.push_back(std::move(statement[p]));
            } else {
                start_held(q, statement[p]);
            }
        }
        statement = statement_done(*q, decided);
    }
}

void start_statements(const std::shared_ptr<CheckQueues>& q, Statement statement) noexcept {
    try {
        asio::co_spawn(Runtime::shared().executor(), run_statements(q, statement), asio::detached);
    } catch (...) {
        strand_all(*q, statement);
    }
}

// A lone check's statement slot and its pair, handed on (or given up) on
// every way out of its statement, cancellation included.
class LoneSlot {
public:
    LoneSlot(std::shared_ptr<CheckQueues> q, PairState* pair, Limit limit)
        : q_(std::move(q)), ended_{Part{pair, limit, {}}} {}
    LoneSlot(const LoneSlot&) = delete;
    LoneSlot& operator=(const LoneSlot&) = delete;
    ~LoneSlot() {
        Statement next = slot_held_ ? statement_done(*q_, ended_) : pairs_done(*q_, ended_);
        if (!next.empty()) start_statements(q_, std::move(next));
    }

    // Hands the slot on at once; the pair stays out until the check ends.
    void free_slot() {
        slot_held_ = false;
        Statement next = slot_done(*q_);
        if (!next.empty()) start_statements(q_, std::move(next));
    }

private:
    std::shared_ptr<CheckQueues> q_;
    Statement ended_;
    bool slot_held_ = true;
};

Result<Decision> only_decision(Result<ServerRun> outcome) {
    if (!outcome) return std::move(outcome).error();
    return outcome->decisions.front();
}

// Text the server would refuse inside an array refuses the whole array.
bool fits_in_arrays(std::string_view text) noexcept {
    return text.find('\0') == std::string_view::npos && is_valid_utf8(text);
}

}  // namespace

CheckCombiner::CheckCombiner(std::shared_ptr<pg::Pool> pool)
    : queues_(std::make_shared<CheckQueues>(pool, std::min(pool->limits().max_connections, kStatementsAtOnce))) {}

asio::awaitable<Result<Decision>> CheckCombiner::check(std::string stored_bucket, std::string key,
                                                       Limit limit) const {
    if (!fits_in_arrays(stored_bucket) || !fits_in_arrays(key)) {
        PairRun run{std::move(stored_bucket), std::move(key), limit, 1};
        co_return only_decision(co_await decide_alone(queues_->pool, std::move(run)));
    }

    std::string id = pair_id(stored_bucket, key);
    const auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<CheckShare> share;
    PairState* lone = nullptr;
    Statement extra;  // a statement a free slot can take at once
    {
        std::lock_guard lock(queues_->mutex);
        auto [it, fresh] = queues_->pairs.try_emplace(id);
        PairState& pair = it->second;
        if (fresh) {
            pair.id = std::move(id);
            pair.bucket = stored_bucket;
            pair.key = key;
        }
        if (!pair.out && !pair.listed && queues_->ready.empty() && queues_->running < queues_->max_statements) {
            pair.out = true;
            ++queues_->running;
            lone = &pair;
        } else {
            share = std::make_shared<CheckShare>(limit, ex);
            pair.waiting.push_back(share);
            if (!pair.out && !pair.listed) {
                pair.listed = true;
                queues_->ready.push_back(&pair);
            }
            if (queues_->running < queues_->max_statements) {
                extra = take_statement_locked(*queues_);
                if (!extra.empty()) ++queues_->running;
            }
        }
    }
    if (lone) {
        // Nothing of this pair on the server and a slot free: run at once, as
        // the only check, in this coroutine, so that its cancellation reaches
        // the statement. A row another transaction holds is waited for
        // outside the limiter's slots, which go on serving the other pairs.
        LoneSlot slot(queues_, lone, limit);
        std::vector<PairRun> runs;
        runs.push_back(PairRun{std::move(stored_bucket), std::move(key), limit, 1});
        auto together = co_await decide_together(queues_->pool, runs);
        if (together.front()) co_return only_decision(std::move(*together.front()));
        slot.free_slot();
        co_return only_decision(co_await decide_alone(queues_->pool, std::move(runs.front())));
    }
    if (!extra.empty()) start_statements(queues_, std::move(extra));

    // Unless its outcome is in: a check not yet out is skipped when the next
    // statement is made up; one already out still counts, for nobody.
    auto withdraw = [&] {
        std::lock_guard lock(queues_->mutex);
        if (share->outcome) return false;
        share->withdrawn = true;
        return true;
    };
    if (auto cs = co_await asio::this_coro::cancellation_state; cs.cancelled() == asio::cancellation_type::none) {
        auto [ec, unused] = co_await share->done.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
        (void)ec;  // cancelled or not, an outcome that arrived counts
        (void)unused;
    }
    if (withdraw()) co_return cancelled();
    std::lock_guard lock(queues_->mutex);
    co_return std::move(*share->outcome);
}

}  // namespace kelto
