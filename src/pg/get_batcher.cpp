/*
 * GetPlan tells a Combiner how to take gets together, and GetBatcher checks each key and then
 * hands the get to that combiner. When a get arrives, admit_locked either starts it alone on a
 * free statement slot or parks it in `waiting`. When a statement ends, next_locked gives its slot
 * to the oldest parked gets, up to 256 of them, or frees the slot if none are parked.
 * strand_locked fails everything still held. run_alone sends single_sql for one key; run sends
 * many_sql with the whole batch as one text array. `slots` is sized from the pool's
 * max_connections.
 */
#include "pg/get_batcher.hpp"

#include <algorithm>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/db_error.hpp"
#include "pg/params.hpp"
#include "pg/pool.hpp"
#include "pg/row_reader.hpp"
#include "runtime/combiner.hpp"

namespace kelto::pg {
namespace {

// Keeps one statement's array, and the wait of its first caller, bounded.
constexpr std::size_t kMaxKeysPerStatement = 256;

}  // namespace

struct GetPlan {
    using Value = std::optional<std::string>;
    using Item = std::string;  // the stored key
    using Call = CombinedCall<Item, Value>;
    using Batch = std::vector<std::shared_ptr<Call>>;  // a lone get's: none
    static constexpr std::string_view kWhat = "read";

    GetPlan(std::shared_ptr<Pool> p, const char* one, const char* many)
        : pool(std::move(p)), single_sql(one), many_sql(many), slots(pool->limits().max_connections) {}

    const std::shared_ptr<Pool> pool;
    const char* const single_sql;
    const char* const many_sql;
    StatementSlots slots;
    Batch waiting;  // in arrival order

    // A get runs alone only when a slot is free and no get is parked, so a newcomer never
    // overtakes gets already waiting. It then takes the slot and returns an empty batch, which
    // marks a lone get. Otherwise park() makes its call, the call joins the queue, and nothing is
    // returned.
    template <class Park>
    Admission<Batch> admit_locked(const Item&, Park park) {
        if (slots.free() && waiting.empty()) {
            slots.take();
            return {Batch{}, {}};
        }
        waiting.push_back(park());
        return {};
    }

    // The ending statement's slot passes straight to the next batch, which takes the oldest parked
    // gets first. For example, with 300 parked, 256 go now and 44 stay queued for the statement
    // after. With none parked, the slot is given back.
    Batch next_locked(const Batch&) {
        if (waiting.empty()) {
            slots.give_back();
            return {};
        }
        const std::size_t n = std::min(waiting.size(), kMaxKeysPerStatement);
        Batch batch(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(n));
        waiting.erase(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(n));
        return batch;
    }

    // Removes the call from wherever it sits in the queue; a call not in the queue leaves the
    // queue unchanged.
    void withdraw_locked(const std::shared_ptr<Call>& call) { std::erase(waiting, call); }

    // Gives the slot up, then moves the batch in hand and every parked call into `failed`, oldest
    // parked last, and leaves the queue empty.
    void strand_locked(Batch& in_hand, std::vector<std::shared_ptr<Call>>& failed) {
        slots.give_back();
        failed = std::move(in_hand);
        failed.insert(failed.end(), waiting.begin(), waiting.end());
        waiting.clear();
    }

    // The lone key is bound as $1, and the bytea value is read from the result.
    asio::awaitable<Result<Value>> run_alone(const Batch&, Item key) {
        Params params{std::move(key)};
        co_return first<Bytea>(co_await pool->query(single_sql, std::move(params)));
    }

    // Answers every get of the batch from one statement.
    asio::awaitable<void> run(const Batch& batch) {
        // Keys follow batch order and may repeat when two callers ask for the same key; both
        // callers are answered from the same entry of `found`.
        std::vector<std::string> keys;
        keys.reserve(batch.size());
        for (const auto& call : batch) keys.push_back(call->item);
        Params params{text_array_literal(keys)};
        std::unordered_map<std::string, std::string> found;
        auto read = each<std::string, Bytea>(
            co_await pool->query(many_sql, std::move(params)),
            [&](std::string k, std::string v) { found.insert_or_assign(std::move(k), std::move(v)); });
        // A failed statement or a failed read fails every call of the batch with the same error.
        if (!read) {
            for (const auto& call : batch) call->deliver(read.error());
            co_return;
        }
        for (const auto& call : batch) {
            auto it = found.find(call->item);
            // A key with no row returned is answered with no value, not an error.
            call->deliver(it == found.end() ? Value{} : Value(it->second));
        }
    }
};

GetBatcher::GetBatcher(std::shared_ptr<Pool> pool, const char* single_sql, const char* many_sql)
    : gets_(std::make_shared<Combiner<GetPlan>>(std::move(pool), single_sql, many_sql)) {}

std::optional<asio::awaitable<void>> GetBatcher::get_then(std::string stored_key,
                                                          SinkPtr<std::optional<std::string>> sink) const {
    // A key the server cannot take would fail the whole combined read, and
    // with it every other caller's get in it: it fails here, alone.
    if (auto bad = check_sendable_text(stored_key)) {
        sink->deliver(std::move(*bad));
        return std::nullopt;
    }
    // The combiner returns the work to start when the get runs alone, or nothing when it is
    // parked.
    return gets_->call_then(std::move(stored_key), std::move(sink));
}

asio::awaitable<Result<std::optional<std::string>>> GetBatcher::get(std::string stored_key) const {
    // The bad key never reaches the combiner, so it holds no slot and joins no batch.
    if (auto bad = check_sendable_text(stored_key)) co_return std::move(*bad);
    co_return co_await gets_->call(std::move(stored_key));
}

}  // namespace kelto::pg
