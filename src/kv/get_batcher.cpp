#include "kv/get_batcher.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/db_error.hpp"
#include "pg/pool.hpp"
#include "pg/row_reader.hpp"
#include "runtime/runtime.hpp"

namespace kelto {
namespace {

// Keeps one statement's array, and the wait of its first caller, bounded.
constexpr std::size_t kMaxKeysPerStatement = 256;

// Statements at once. Two keep the server busy: one is out while the
// other's answers are handed back and the gets behind them gather. More
// split a crowd into smaller reads, each paying its own round trip, server
// process and thread wake-ups, which a crowded machine charges most for (64
// concurrent gets beside a six-job compile: 157-286k/s with two, 122-255k/s
// with four, 86-167k/s with eight; quiet, two runs level or ahead). The cost:
// a handful of gets that would rather run side by side wait their turn (4
// concurrent gets, quiet: 18-25k/s with two, 21-27k/s with four).
constexpr std::uint32_t kStatementsAtOnce = 2;

using Value = std::optional<std::string>;

// One waiting get: its key and where its outcome goes.
struct GetShare {
    GetShare(std::string k, SinkPtr<Value> s) : key(std::move(k)), sink(std::move(s)) {}
    const std::string key;
    const SinkPtr<Value> sink;  // delivered once, by the statement that takes the share
};

// The outcome of a get awaited by a coroutine: kept here by its sink until
// the coroutine wakes to read it.
struct AwaitedGet {
    explicit AwaitedGet(const asio::any_io_executor& ex) : done(ex, 1) {}
    std::mutex mutex;
    std::optional<Result<Value>> outcome;
    asio::experimental::concurrent_channel<void(asio::error_code, int)> done;
};

class AwaitedSink final : public Sink<Value> {
public:
    explicit AwaitedSink(std::shared_ptr<AwaitedGet> get) noexcept : get_(std::move(get)) {}
    void deliver(Result<Value> outcome) override {
        {
            std::lock_guard lock(get_->mutex);
            get_->outcome.emplace(std::move(outcome));
        }
        get_->done.try_send(asio::error_code{}, 0);
    }

private:
    std::shared_ptr<AwaitedGet> get_;
};

using Batch = std::vector<std::shared_ptr<GetShare>>;

}  // namespace

struct GetQueue {
    GetQueue(std::shared_ptr<pg::Pool> p, const char* one, const char* many, std::uint32_t max)
        : pool(std::move(p)), single_sql(one), many_sql(many), max_statements(max == 0 ? 1 : max) {}

    const std::shared_ptr<pg::Pool> pool;
    const char* const single_sql;
    const char* const many_sql;
    const std::uint32_t max_statements;

    std::mutex mutex;
    std::uint32_t running = 0;  // statements of this queue on the server
    Batch waiting;              // in arrival order
};

namespace {

Batch take_batch_locked(GetQueue& q) {
    const std::size_t n = std::min(q.waiting.size(), kMaxKeysPerStatement);
    Batch batch(q.waiting.begin(), q.waiting.begin() + static_cast<std::ptrdiff_t>(n));
    q.waiting.erase(q.waiting.begin(), q.waiting.begin() + static_cast<std::ptrdiff_t>(n));
    return batch;
}

void deliver(const std::shared_ptr<GetShare>& share, Result<Value> outcome) {
    share->sink->deliver(std::move(outcome));
}

asio::awaitable<Result<Value>> read_one(const GetQueue& q, std::string key) {
    pg::Params params{std::move(key)};
    co_return pg::first<pg::Bytea>(co_await q.pool->query(q.single_sql, std::move(params)));
}

// Answers every get of the batch from one statement.
asio::awaitable<void> read_batch(GetQueue& q, const Batch& batch) {
    std::vector<std::string> keys;
    keys.reserve(batch.size());
    for (const auto& share : batch) keys.push_back(share->key);
    pg::Params params{text_array_literal(keys)};
    std::unordered_map<std::string, std::string> found;
    auto read = pg::each<std::string, pg::Bytea>(
        co_await q.pool->query(q.many_sql, std::move(params)),
        [&](std::string k, std::string v) { found.insert_or_assign(std::move(k), std::move(v)); });
    if (!read) {
        for (const auto& share : batch) deliver(share, read.error());
        co_return;
    }
    for (const auto& share : batch) {
        auto it = found.find(share->key);
        deliver(share, it == found.end() ? Value{} : Value(it->second));
    }
}

// Runs batches on the shared runtime, apart from every caller, so that one
// caller's cancellation never cuts short the statement carrying the others'
// gets. Holds one of the queue's statement slots until nothing waits.
asio::awaitable<void> run_batches(std::shared_ptr<GetQueue> q, Batch batch) {
    for (;;) {
        co_await read_batch(*q, batch);
        std::lock_guard lock(q->mutex);
        if (q->waiting.empty()) {
            --q->running;
            co_return;
        }
        batch = take_batch_locked(*q);
    }
}

// A statement of the queue ended: its slot carries the gets that queued up
// meanwhile, or is given up. Runs on every way out, cancellation included.
void statement_done(const std::shared_ptr<GetQueue>& q) noexcept {
    Batch batch;
    {
        std::lock_guard lock(q->mutex);
        if (q->waiting.empty()) {
            --q->running;
            return;
        }
        batch = take_batch_locked(*q);
    }
    try {
        asio::co_spawn(Runtime::shared().executor(), run_batches(q, batch), asio::detached);
    } catch (...) {
        // Nothing can run them: fail the waiting gets rather than strand them.
        Batch stranded;
        {
            std::lock_guard lock(q->mutex);
            --q->running;
            stranded = std::move(q->waiting);
            q->waiting.clear();
        }
        stranded.insert(stranded.begin(), batch.begin(), batch.end());
        for (const auto& share : stranded) deliver(share, Error::unavailable("could not schedule the read"));
    }
}

// One of the queue's statement slots, held from when a get is let run alone
// until its statement ends, and given up (or handed to the gets waiting) on
// every way out: a lone read's work destroyed unstarted included.
class StatementSlot {
public:
    explicit StatementSlot(std::shared_ptr<GetQueue> q) : q_(std::move(q)) {}
    StatementSlot(StatementSlot&& other) noexcept = default;
    StatementSlot& operator=(StatementSlot&&) = delete;
    StatementSlot(const StatementSlot&) = delete;
    StatementSlot& operator=(const StatementSlot&) = delete;
    ~StatementSlot() {
        if (q_) statement_done(q_);
    }
    const GetQueue& queue() const noexcept { return *q_; }

private:
    std::shared_ptr<GetQueue> q_;
};

// A get let run alone: one statement for its key, its slot given up after.
asio::awaitable<void> read_alone(StatementSlot slot, std::string key, SinkPtr<Value> sink) {
    Result<Value> outcome = co_await read_one(slot.queue(), std::move(key));
    sink->deliver(std::move(outcome));
}

Result<Value> cancelled() { return Error::cancelled(); }

}  // namespace

GetBatcher::GetBatcher(std::shared_ptr<pg::Pool> pool, const char* single_sql, const char* many_sql)
    : queue_(std::make_shared<GetQueue>(pool, single_sql, many_sql,
                                        std::min(pool->limits().max_connections, kStatementsAtOnce))) {}

std::optional<asio::awaitable<void>> GetBatcher::get_then(std::string stored_key, SinkPtr<Value> sink) const {
    // A key the server cannot take would fail the whole combined read, and
    // with it every other caller's get in it: it fails here, alone.
    if (auto bad = check_sendable_text(stored_key)) {
        sink->deliver(std::move(*bad));
        return std::nullopt;
    }
    {
        std::lock_guard lock(queue_->mutex);
        if (queue_->running >= queue_->max_statements || !queue_->waiting.empty()) {
            queue_->waiting.push_back(std::make_shared<GetShare>(std::move(stored_key), std::move(sink)));
            return std::nullopt;
        }
        ++queue_->running;
    }
    // The slot goes into the work at once, so that work never started still gives it up.
    return read_alone(StatementSlot(queue_), std::move(stored_key), std::move(sink));
}

asio::awaitable<Result<Value>> GetBatcher::get(std::string stored_key) const {
    auto awaited = std::make_shared<AwaitedGet>(co_await asio::this_coro::executor);
    auto sink = std::make_unique<AwaitedSink>(awaited);
    const Sink<Value>* mine = sink.get();
    if (auto alone = get_then(std::move(stored_key), std::move(sink))) {
        // Run in this coroutine, so that its cancellation reaches the statement.
        co_await std::move(*alone);
    } else {
        if (auto cs = co_await asio::this_coro::cancellation_state; cs.cancelled() == asio::cancellation_type::none) {
            auto [ec, unused] = co_await awaited->done.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
            (void)ec;  // cancelled or not, an outcome that arrived counts
            (void)unused;
        }
        // Cancelled before its statement went out: it no longer waits. Until
        // its outcome arrives its sink is alive, so no other share can have
        // its address.
        std::lock_guard lock(queue_->mutex);
        std::lock_guard arrival(awaited->mutex);
        if (!awaited->outcome)
            std::erase_if(queue_->waiting, [mine](const auto& share) { return share->sink.get() == mine; });
    }
    std::lock_guard lock(awaited->mutex);
    if (awaited->outcome) co_return std::move(*awaited->outcome);
    co_return cancelled();
}

std::string text_array_literal(const std::vector<std::string>& items) {
    std::string out = "{";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out.push_back(',');
        out.push_back('"');
        for (char c : items[i]) {
            if (c == '"' || c == '\\') out.push_back('\\');
            out.push_back(c);
        }
        out.push_back('"');
    }
    out.push_back('}');
    return out;
}

}  // namespace kelto
