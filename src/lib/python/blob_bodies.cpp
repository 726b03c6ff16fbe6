#include "lib/python/blob_bodies.hpp"

#include <asio/post.hpp>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <utility>

#include "lib/python/delivery.hpp"
#include "lib/python/exceptions.hpp"
#include "lib/python/gil.hpp"
#include "lib/python/handed_road.hpp"
#include "lib/python/method_table.hpp"
#include "lib/python/py_values.hpp"
#include "runtime/runtime.hpp"
#include "runtime/spin_gate.hpp"

namespace kelto::py {

// A body the loop's thread reads into a fresh bytes object of its own while
// the get's row is read (BlobStore::guess_body). The call's outcome may be
// converted before that read ends: by a thread of the fallback delivery,
// which takes the interpreter lock while the loop's thread reads without it.
// Taking the object therefore waits for the read (with the lock released),
// and the read's end is told without the lock. Shared by the loop's thread,
// which holds it until its read has ended, and by the get's outcome
// (BodyOut), so the last owner always lets it go under the interpreter lock
// and never while the read is still filling it.
class HeldBody {
public:
    HeldBody() = default;
    HeldBody(const HeldBody&) = delete;
    HeldBody& operator=(const HeldBody&) = delete;

    // On the loop's thread, under the interpreter lock (released for the read).
    void read(const GuessedBody& guess) {
        bytes_ = PyRef::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(guess.size())));
        if (!bytes_) {
            PyErr_Clear();  // reported (MemoryError) if the answer comes to need it
            return finish(std::nullopt);
        }
        char* into = PyBytes_AsString(bytes_.get());
        Py_BEGIN_ALLOW_THREADS
        Status read = guess.read_into(into);
        finish(read ? std::optional<Error>() : std::optional<Error>(std::move(read).error()));
        Py_END_ALLOW_THREADS
    }

    // Under the interpreter lock: the bytes object (a new reference), or
    // null with what kept it from being read raised.
    PyObject* take() {
        wait_for_read();
        if (failure_) {
            bytes_ = PyRef();
            return raise_error(std::move(*failure_));
        }
        if (!bytes_) return PyErr_NoMemory();
        return bytes_.release();
    }

    // The get's work was torn down undelivered (the runtime is stopping), on
    // a thread without the interpreter lock: the object is left to the
    // process's end rather than let go there.
    void abandon() noexcept { (void)bytes_.release(); }

private:
    void finish(std::optional<Error> failure) {
        std::lock_guard lock(mutex_);
        failure_ = std::move(failure);
        read_ = true;
        read_done_.notify_all();
    }
    void wait_for_read() {
        {
            std::lock_guard lock(mutex_);
            if (read_) return;
        }
        Py_BEGIN_ALLOW_THREADS
        {
            std::unique_lock lock(mutex_);
            read_done_.wait(lock, [this] { return read_; });
        }
        Py_END_ALLOW_THREADS
    }

    PyRef bytes_;
    std::mutex mutex_;
    std::condition_variable read_done_;
    bool read_ = false;
    std::optional<Error> failure_;  // set with read_, under mutex_
};

namespace {

BodyOut carrying(BlobBody body) {
    BodyOut out;
    out.body = std::move(body);
    return out;
}

BodyOut carrying(PyRef built) {
    BodyOut out;
    out.built = std::move(built);
    return out;
}

// From this size a body handed over by the store is built on the blocking
// pool; below it the copy costs the loop's thread less than the hop.
constexpr std::size_t kBuildOnPoolFrom = 256 << 10;

// Builds the bytes object of a large body on a thread of the blocking pool:
// the interpreter lock is held to allocate it and to hand it on, not for
// the copy.
struct BuildOnPool {
    BlobBody body;
    SinkPtr<BodyOut> next;

    void operator()() noexcept {
        // Exiting: the outcome is dropped anyway, and the lock is not to be taken.
        if (detail::exiting()) return next->deliver(carrying(std::move(body)));
        PoolThreadGil gil;
        PyRef built = PyRef::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(body->size())));
        if (!built) {
            PyErr_Clear();  // the loop's thread tries again, and reports what it meets
            return next->deliver(carrying(std::move(body)));
        }
        char* into = PyBytes_AsString(built.get());
        Py_BEGIN_ALLOW_THREADS
        std::memcpy(into, body->data(), body->size());
        Py_END_ALLOW_THREADS
        body.reset();
        next->deliver(carrying(std::move(built)));
    }
};

// The sink a store hands a get's body to: a large body goes to be built on
// the blocking pool (at once when it arrives there), anything else on. A
// large body that arrives elsewhere while the process has nothing else in
// flight goes on too: the loop's thread, idle as well, builds it sooner
// than a hop to the pool and back would.
class BuildLarge final : public Sink<BlobBody> {
public:
    explicit BuildLarge(SinkPtr<BodyOut> next) noexcept : next_(std::move(next)) {}

    void deliver(Result<BlobBody> outcome) override {
        if (!outcome) return next_->deliver(std::move(outcome).error());
        if (!*outcome || (*outcome)->size() < kBuildOnPoolFrom) return next_->deliver(carrying(std::move(*outcome)));
        auto& pool = Runtime::shared().blocking_pool();
        const bool on_pool = pool.get_executor().running_in_this_thread();
        if (!on_pool && SpinGate::process().idle()) return next_->deliver(carrying(std::move(*outcome)));
        BuildOnPool build{std::move(*outcome), std::move(next_)};
        if (on_pool) return build();
        // Abandoned unrun (the pool stopped), the task drops the call's sink
        // undelivered, which fails the call.
        asio::post(pool, std::move(build));
    }
    bool wanted() const noexcept override { return !next_ || next_->wanted(); }

private:
    SinkPtr<BodyOut> next_;
};

// The sink after BuildLarge when the loop's thread reads a guessed body:
// the store's word that the guess held becomes the body read, and every
// other answer, a failure included, carries the read body along, to be let
// go in the call's completion, under the interpreter lock.
class TakeGuessed final : public Sink<BodyOut> {
public:
    TakeGuessed(std::shared_ptr<HeldBody> held, SinkPtr<BodyOut> next) noexcept
        : held_(std::move(held)), next_(std::move(next)) {}
    ~TakeGuessed() override {
        if (held_) held_->abandon();
    }

    void deliver(Result<BodyOut> outcome) override {
        BodyOut out;
        if (outcome) {
            out = std::move(*outcome);
            out.use_held = out.body == BlobStore::guessed_body();
            if (out.use_held) out.body.reset();
        } else {
            out.failure = std::move(outcome).error();
        }
        out.held = std::move(held_);
        next_->deliver(std::move(out));
    }
    bool wanted() const noexcept override { return next_->wanted(); }

private:
    std::shared_ptr<HeldBody> held_;
    SinkPtr<BodyOut> next_;
};

asio::awaitable<Result<BodyOut>> awaited_get(std::shared_ptr<BlobStore> store, std::string key) {
    auto body = co_await store->get(std::move(key));
    if (!body) co_return std::move(body).error();
    co_return carrying(std::move(*body));
}

}  // namespace

// Gets go inline to a store that completes them so, to a store that hands
// them off (BlobStore::get_then) without a coroutine of the call's own, and
// to the runtime otherwise.
CallRoad<BodyOut> get_road(std::shared_ptr<BlobStore> store, std::string key) {
    if (!store->hands_gets_off()) {
        auto op = awaited_get(store, std::move(key));
        return on(store, std::move(op));
    }
    return CallRoad<BodyOut>::handed_to(
        [store = std::move(store), key = std::move(key)](SinkPtr<BodyOut> sink) mutable
        -> std::optional<asio::awaitable<void>> {
            // Alone in the process, a large body the store can guess is read
            // here, straight into its bytes object, while the runtime reads
            // the row: the read and the round trip overlap, and the body is
            // copied once, by the kernel.
            // (This call is counted in flight already.) Only the process's
            // one call: among others, the loop's thread has their outcomes
            // to hand over, and holding it up for a read would hold them up.
            std::shared_ptr<const GuessedBody> guess;
            if (calls_in_flight() == 1) guess = store->guess_body(key, kBuildOnPoolFrom);
            if (!guess) return store->get_then(std::move(key), std::make_unique<BuildLarge>(std::move(sink)));
            auto held = std::make_shared<HeldBody>();
            auto then = std::make_unique<BuildLarge>(std::make_unique<TakeGuessed>(held, std::move(sink)));
            if (auto work = store->get_then_guessed(std::move(key), std::move(then), guess))
                start_handed(std::move(*work));  // the row's read goes out first
            held->read(*guess);
            return std::nullopt;
        });
}

PyObject* body_to_py(BodyOut out) {
    if (out.failure) return raise_error(std::move(*out.failure));
    if (out.use_held) return out.held->take();
    if (out.built) return out.built.release();
    if (!out.body) Py_RETURN_NONE;
    return to_py_bytes(*out.body);
}

}  // namespace kelto::py
