#include "kv/incr_combiner.hpp"

#include <unordered_map>
#include <utility>
#include <vector>

#include "common/db_error.hpp"
#include "common/seeded_hash.hpp"
#include "kv/kv_rules.hpp"
#include "pg/pool.hpp"
#include "pg/row_reader.hpp"
#include "runtime/combiner.hpp"

namespace kelto {
namespace {

constexpr const char* kIncr =
    "INSERT INTO kelto_kv (key, value, expires_at) VALUES ($1, convert_to(($2::int8)::text, 'UTF8'), NULL) "
    "ON CONFLICT (key) DO UPDATE SET "
    "value = convert_to((CASE WHEN kelto_kv.expires_at IS NOT NULL AND kelto_kv.expires_at <= now() THEN $2::int8 "
    "ELSE convert_from(kelto_kv.value, 'UTF8')::bigint + $2::int8 END)::text, 'UTF8'), "
    "expires_at = CASE WHEN kelto_kv.expires_at IS NOT NULL AND kelto_kv.expires_at <= now() THEN NULL "
    "ELSE kelto_kv.expires_at END "
    "RETURNING convert_from(value, 'UTF8')::bigint AS value";

// One increment statement; the server's verdict on the stored text decides the error.
asio::awaitable<Result<std::int64_t>> increment(std::shared_ptr<pg::Pool> pool, std::string key, std::int64_t by) {
    pg::Params params{std::move(key), pg::Param::int64(by)};
    auto rows = co_await pool->query(kIncr, std::move(params));
    if (!rows && rows.error().kind == DbFailure::Kind::Server && rows.error().sqlstate) {
        const std::string& state = *rows.error().sqlstate;
        if (state == "22P02" || state == "22021") co_return kv::not_an_integer();
        if (state == "22003") co_return kv::counter_overflow();
    }
    co_return pg::one<std::int64_t>(std::move(rows));
}

}  // namespace

struct IncrPlan {
    using Value = std::int64_t;
    struct Item {
        std::string key;  // stored (namespaced)
        std::int64_t by;
    };
    using Call = CombinedCall<Item, Value>;
    using Calls = std::vector<std::shared_ptr<Call>>;
    // One key's statement: a lone increment's carries no calls.
    struct Batch {
        std::string key;
        Calls calls;
        std::int64_t sum = 0;
        bool empty() const noexcept { return calls.empty(); }
    };
    static constexpr std::string_view kWhat = "increment";

    explicit IncrPlan(std::shared_ptr<pg::Pool> p) : pool(std::move(p)) {}

    const std::shared_ptr<pg::Pool> pool;
    // Keys with an increment on the server, each with the calls that arrived
    // since, in arrival order: they go together in the next statement. Keys
    // come from callers: a seeded hash keeps them from piling into one slot.
    std::unordered_map<std::string, Calls, SeededHash> busy;

    template <class Park>
    Admission<Batch> admit_locked(const Item& item, Park park) {
        auto [it, first] = busy.try_emplace(item.key);
        if (first) return {Batch{item.key, {}, 0}, {}};  // nothing of this key out: run at once
        it->second.push_back(park());
        return {};
    }

    // A batch is the longest run of waiting calls of one direction (all
    // amounts >= 0, or all <= 0) whose sum fits in an i64; the rest wait for
    // the next statement. One direction keeps every running total between
    // the old value and the new one, so each call's own value fits whenever
    // the server accepts the sum.
    Batch next_locked(Batch& ended) {
        auto it = busy.find(ended.key);
        if (it == busy.end()) return {};
        Calls& waiting = it->second;
        if (waiting.empty()) {
            busy.erase(it);
            return {};
        }
        Batch next{std::move(ended.key), {}, waiting.front()->item.by};
        const bool up = next.sum >= 0;
        std::size_t n = 1;
        for (; n < waiting.size(); ++n) {
            std::int64_t by = waiting[n]->item.by, sum = 0;
            if ((up ? by < 0 : by > 0) || __builtin_add_overflow(next.sum, by, &sum)) break;
            next.sum = sum;
        }
        next.calls.assign(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(n));
        waiting.erase(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(n));
        return next;
    }

    void withdraw_locked(const std::shared_ptr<Call>& call) {
        if (auto it = busy.find(call->item.key); it != busy.end()) std::erase(it->second, call);
    }

    // Other keys' statements run on: only this key's calls are stranded.
    void strand_locked(Batch& in_hand, Calls& failed) {
        failed = std::move(in_hand.calls);
        if (auto it = busy.find(in_hand.key); it != busy.end()) {
            failed.insert(failed.end(), it->second.begin(), it->second.end());
            busy.erase(it);
        }
    }

    asio::awaitable<Result<Value>> run_alone(const Batch&, Item item) {
        co_return co_await increment(pool, std::move(item.key), item.by);
    }

    asio::awaitable<void> run(const Batch& batch) {
        auto got = co_await increment(pool, batch.key, batch.sum);
        if (got) {
            // The value each call would have seen, run one after another in arrival order.
            std::int64_t running = *got - batch.sum;
            for (const auto& call : batch.calls) {
                running += call->item.by;
                call->deliver(running);
            }
        } else if (batch.calls.size() > 1 && got.error().kind() == Error::Kind::Limit) {
            // The sum overflowed where some of the calls alone may not:
            // nothing was applied, so each runs on its own, in order.
            for (const auto& call : batch.calls) call->deliver(co_await increment(pool, batch.key, call->item.by));
        } else {
            for (const auto& call : batch.calls) call->deliver(got.error());
        }
    }
};

IncrCombiner::IncrCombiner(std::shared_ptr<pg::Pool> pool)
    : incrs_(std::make_shared<Combiner<IncrPlan>>(std::move(pool))) {}

asio::awaitable<Result<std::int64_t>> IncrCombiner::incr(std::string stored_key, std::int64_t by) const {
    // (Named: GCC 12 destroys aggregate temporaries inside a co_await
    // expression twice.)
    IncrPlan::Item item{std::move(stored_key), by};
    co_return co_await incrs_->call(std::move(item));
}

}  // namespace kelto
