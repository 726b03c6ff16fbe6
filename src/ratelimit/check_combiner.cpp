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
#include "ratelimit/pair_id.hpp"
#include "ratelimit/postgres_run.hpp"
#include "ratelimit/seeded_hash.hpp"
#include "runtime/runtime.hpp"

// GCC 12 pairs Asio's class-specific coroutine-frame delete with the global
// operator new it forwards to once both are inlined, and warns wrongly.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kelto {
namespace {

// One waiting check: its limit and where its outcome goes.
struct CheckShare {
    CheckShare(Limit l, const asio::any_io_executor& ex) : limit(l), done(ex, 1) {}
    const Limit limit;
    std::optional<Result<Decision>> outcome;  // guarded by CheckQueues::mutex; set before `done` fires
    bool withdrawn = false;  // guarded by CheckQueues::mutex; cancelled before its statement went out
    asio::experimental::concurrent_channel<void(asio::error_code, int)> done;  // (asio 1.22 cannot build a channel of void(error_code) alone)
};

using Batch = std::vector<std::shared_ptr<CheckShare>>;

// A pair with a statement out, and the checks that arrived since, in order.
struct BusyPair {
    std::string bucket;
    std::string key;
    std::deque<std::shared_ptr<CheckShare>> waiting;
};

}  // namespace

struct CheckQueues {
    explicit CheckQueues(std::shared_ptr<pg::Pool> p) : pool(std::move(p)) {}
    const std::shared_ptr<pg::Pool> pool;
    std::mutex mutex;
    // Keys come from callers: a seeded hash keeps them from piling into one slot.
    std::unordered_map<std::string, BusyPair, SeededHash> busy;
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

// The next statement's checks: the longest run at the front under one limit
// (a statement decides one limit), at most kMaxChecksPerStatement of them.
// Withdrawn checks are dropped on the way: a cancelled caller only marks its
// check, which costs nothing however long the line.
Batch take_batch_locked(BusyPair& pair) {
    Batch batch;
    auto& waiting = pair.waiting;
    while (!waiting.empty() && batch.size() < kMaxChecksPerStatement) {
        if (!waiting.front()->withdrawn) {
            if (!batch.empty() && !(waiting.front()->limit == batch.front()->limit)) break;
            batch.push_back(std::move(waiting.front()));
        }
        waiting.pop_front();
    }
    return batch;
}

// Runs the checks that queued up behind a pair's statement, a batch per
// statement, until none are left; then the pair is no longer busy. It runs
// on the shared runtime, apart from every caller, so one caller's
// cancellation never cuts short the statement that carries the others.
asio::awaitable<void> combine(std::shared_ptr<CheckQueues> q, std::string id) {
    for (;;) {
        Batch batch;
        std::string bucket, key;
        {
            std::lock_guard lock(q->mutex);
            auto it = q->busy.find(id);
            if (it == q->busy.end()) co_return;
            if (it->second.waiting.empty()) {
                q->busy.erase(it);
                co_return;
            }
            batch = take_batch_locked(it->second);
            if (batch.empty()) continue;  // only withdrawn checks were waiting
            bucket = it->second.bucket;
            key = it->second.key;
        }
        auto run = co_await decide_on_server(q->pool, std::move(bucket), std::move(key), batch.front()->limit,
                                             static_cast<std::uint32_t>(batch.size()));
        for (std::size_t i = 0; i < batch.size(); ++i) {
            if (run) deliver(*q, batch[i], run->decisions[i]);
            else deliver(*q, batch[i], run.error());
        }
    }
}

// Ends a lone check's statement: the checks of its pair that queued up
// meanwhile get a combined statement of their own, or the pair is no longer
// busy. Runs on every way out of the statement, cancellation included.
class BatonPass {
public:
    BatonPass(std::shared_ptr<CheckQueues> q, std::string id) : q_(std::move(q)), id_(std::move(id)) {}
    BatonPass(const BatonPass&) = delete;
    BatonPass& operator=(const BatonPass&) = delete;
    ~BatonPass() { pass(); }

private:
    void pass() noexcept {
        {
            std::lock_guard lock(q_->mutex);
            auto it = q_->busy.find(id_);
            if (it == q_->busy.end()) return;
            if (it->second.waiting.empty()) {
                q_->busy.erase(it);
                return;
            }
        }
        try {
            asio::co_spawn(Runtime::shared().executor(), combine(q_, id_), asio::detached);
        } catch (...) {
            // Nothing can run them: fail every waiting check rather than strand it.
            std::deque<std::shared_ptr<CheckShare>> stranded;
            {
                std::lock_guard lock(q_->mutex);
                auto it = q_->busy.find(id_);
                if (it == q_->busy.end()) return;
                stranded = std::move(it->second.waiting);
                q_->busy.erase(it);
            }
            for (auto& share : stranded) deliver(*q_, share, Error::unavailable("could not schedule the check"));
        }
    }

    std::shared_ptr<CheckQueues> q_;
    std::string id_;
};

}  // namespace

CheckCombiner::CheckCombiner(std::shared_ptr<pg::Pool> pool)
    : queues_(std::make_shared<CheckQueues>(std::move(pool))) {}

asio::awaitable<Result<Decision>> CheckCombiner::check(std::string stored_bucket, std::string key,
                                                       Limit limit) const {
    std::string id = pair_id(stored_bucket, key);
    const auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<CheckShare> share;
    {
        std::lock_guard lock(queues_->mutex);
        auto [it, first] = queues_->busy.try_emplace(id);
        if (first) {
            it->second.bucket = stored_bucket;
            it->second.key = key;
        } else {
            share = std::make_shared<CheckShare>(limit, ex);
            it->second.waiting.push_back(share);
        }
    }
    if (!share) {
        // Nothing of this pair on the server: run at once, as the only check.
        BatonPass baton(queues_, std::move(id));
        auto run = co_await decide_on_server(queues_->pool, std::move(stored_bucket), std::move(key), limit, 1);
        if (!run) co_return std::move(run).error();
        co_return run->decisions.front();
    }

    // Unless its outcome is in: a check not yet out is skipped when the next
    // statement is made up; one already out still counts, for nobody.
    auto withdraw = [&] {
        std::lock_guard lock(queues_->mutex);
        if (share->outcome) return false;
        share->withdrawn = true;
        return true;
    };
    if (auto cs = co_await asio::this_coro::cancellation_state; cs.cancelled() != asio::cancellation_type::none) {
        if (withdraw()) co_return cancelled();
    } else {
        auto [ec, unused] = co_await share->done.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
        (void)ec;  // cancelled or not, an outcome that arrived counts
        (void)unused;
        if (withdraw()) co_return cancelled();
    }
    std::lock_guard lock(queues_->mutex);
    co_return std::move(*share->outcome);
}

}  // namespace kelto
