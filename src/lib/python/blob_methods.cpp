// The blob methods of KeltoClient: one entry each, every one running exactly
// one BlobStore operation in its task. The binding adds no blob rules: keys,
// limits, links and their failures all come from the store unchanged.
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "blob/blob_store.hpp"
#include "lib/kelto.hpp"
#include "lib/python/delivery.hpp"
#include "lib/python/exceptions.hpp"
#include "lib/python/handed_road.hpp"
#include "lib/python/gil.hpp"
#include "lib/python/method_table.hpp"
#include "lib/python/py_ref.hpp"
#include "lib/python/py_values.hpp"
#include "lib/python/records.hpp"
#include "lib/python/seconds.hpp"
#include "runtime/spin_gate.hpp"

namespace kelto::py {

// A body on its way to Python: the store's bytes, or (for a large one) the
// bytes object already built from them on the blocking pool, so that the
// copy, and the fresh memory it fills, cost the loop's thread nothing. An
// object is only ever dropped under the interpreter lock: by the thread that
// built it, or inside its call's completion node. Outside the unnamed
// namespace: it is a template argument of the inline road, whose frames
// have external linkage.
class HeldBody;
struct BodyOut {
    BlobBody body;
    PyRef built;
    // A body the loop's thread read itself: the answer when `use_held`,
    // otherwise only carried here to be let go under the interpreter lock.
    std::shared_ptr<HeldBody> held;
    bool use_held = false;
};

// A body the loop's thread reads into a fresh bytes object of its own while
// the get's row is read (BlobStore::guess_body). The call's outcome may be
// converted before that read ends: by a thread of the fallback delivery,
// which takes the interpreter lock while the loop's thread reads without
// it. Taking or releasing the object therefore waits for the read (with the
// lock released), and the read's end is told without the lock. The object
// is let go under the lock: taken or released by the call's completion, or,
// when the call ends elsewhere (a failure, an abandoned call), by a thread
// of the blocking pool that takes the lock for it.
class HeldBody {
public:
    HeldBody() = default;
    HeldBody(const HeldBody&) = delete;
    HeldBody& operator=(const HeldBody&) = delete;
    ~HeldBody() {
        // The last owner is gone: the read (its owner held on) has ended.
        if (!bytes_ || detail::exiting()) return;  // exiting: the lock is not to be taken
        asio::post(Runtime::shared().blocking_pool(), [bytes = bytes_] {
            if (detail::exiting()) return;
            PoolThreadGil gil;
            Py_DECREF(bytes);
        });
    }

    // On the loop's thread, under the interpreter lock (released for the read).
    void read(const GuessedBody& guess) {
        bytes_ = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(guess.size()));
        if (!bytes_) {
            PyErr_Clear();  // reported (MemoryError) if the answer comes to need it
            return finish(std::nullopt);
        }
        char* into = PyBytes_AsString(bytes_);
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
            Py_CLEAR(bytes_);
            return raise_error(std::move(*failure_));
        }
        if (!bytes_) return PyErr_NoMemory();
        return std::exchange(bytes_, nullptr);
    }
    // Under the interpreter lock: lets the object go.
    void release() {
        wait_for_read();
        Py_CLEAR(bytes_);
    }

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

    PyObject* bytes_ = nullptr;
    std::mutex mutex_;
    std::condition_variable read_done_;
    bool read_ = false;
    std::optional<Error> failure_;  // set with read_, under mutex_
};

namespace {

std::shared_ptr<BlobStore> blob(const ClientHandles& c) { return c.kelto->get<BlobStore>(); }

// --- argument converters only this family uses ---

bool expected(PyObject* obj, const char* type) {
    if (obj == Py_None) {
        PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%s'", type);
        return false;
    }
    PyRef name = PyRef::steal(PyType_GetName(Py_TYPE(obj)));
    if (!name) return false;
    PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of '%s'", name.get(), type);
    return false;
}

// Exactly a bytes object (or a subclass), copied once into the call's buffer:
// a bytearray or memoryview could change under the call, a str has no bytes.
struct Body {
    using type = Bytes;
    static bool from(PyObject* o, type& out) {
        if (!PyBytes_Check(o)) return expected(o, "bytes");
        char* data = nullptr;
        Py_ssize_t size = 0;
        if (PyBytes_AsStringAndSize(o, &data, &size) < 0) return false;
        out.assign(data, static_cast<std::size_t>(size));
        return true;
    }
};

// An int (or an object with an integer index) within 0..2^64-1.
struct U64 {
    using type = std::uint64_t;
    static bool from(PyObject* o, type& out) {
        PyRef index = PyRef::steal(PyNumber_Index(o));
        if (!index) return false;
        const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
        if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
            PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
            return false;
        }
        out = v;
        return true;
    }
};

// None, or a dict (or a subclass) whose keys and values are all str. The
// entries are copied at call time; a partial copy is dropped with the error.
struct OptionalMeta {
    using type = Meta;
    static bool from(PyObject* o, type& out) {
        out.clear();
        if (o == Py_None) return true;
        if (!PyDict_Check(o)) return expected(o, "dict");
        PyObject *k = nullptr, *v = nullptr;
        Py_ssize_t pos = 0;
        while (PyDict_Next(o, &pos, &k, &v)) {
            std::string key, value;
            if (!to_text(k, key) || !to_text(v, value)) {
                out.clear();
                return false;
            }
            out.insert_or_assign(std::move(key), std::move(value));
        }
        return true;
    }
};

// --- the roads of a put and a get ---

// Bodies up to this size are hashed (the entity tag) inline on the caller's
// loop thread when the store completes inline: tens of microseconds. A
// larger one (up to 50 MiB, some 30 ms of hashing) would stall the loop, so
// it is hashed on the runtime instead.
constexpr std::size_t kInlineBodyBytes = 64 * 1024;

CallRoad<Unit> put_road(const std::shared_ptr<BlobStore>& store, std::string key, Bytes data, PutOptions options) {
    const bool small = data.size() <= kInlineBodyBytes;
    return on(store, store->put(std::move(key), std::move(data), std::move(options)), small);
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
        if (detail::exiting()) return next->deliver(BodyOut{std::move(body), {}});
        PoolThreadGil gil;
        PyRef built = PyRef::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(body->size())));
        if (!built) {
            PyErr_Clear();  // the loop's thread tries again, and reports what it meets
            return next->deliver(BodyOut{std::move(body), {}});
        }
        char* into = PyBytes_AsString(built.get());
        Py_BEGIN_ALLOW_THREADS
        std::memcpy(into, body->data(), body->size());
        Py_END_ALLOW_THREADS
        body.reset();
        next->deliver(BodyOut{{}, std::move(built)});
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
        if (!*outcome || (*outcome)->size() < kBuildOnPoolFrom) return next_->deliver(BodyOut{std::move(*outcome), {}});
        auto& pool = Runtime::shared().blocking_pool();
        const bool on_pool = pool.get_executor().running_in_this_thread();
        if (!on_pool && SpinGate::process().idle()) return next_->deliver(BodyOut{std::move(*outcome), {}});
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
// the store's word that the guess held becomes the body read, and any
// other answer carries the read body along, to be let go on the loop.
class TakeGuessed final : public Sink<BodyOut> {
public:
    TakeGuessed(std::shared_ptr<HeldBody> held, SinkPtr<BodyOut> next) noexcept
        : held_(std::move(held)), next_(std::move(next)) {}

    void deliver(Result<BodyOut> outcome) override {
        if (!outcome) return next_->deliver(std::move(outcome));
        outcome->use_held = outcome->body == BlobStore::guessed_body();
        if (outcome->use_held) outcome->body.reset();
        outcome->held = std::move(held_);
        next_->deliver(std::move(outcome));
    }
    bool wanted() const noexcept override { return next_->wanted(); }

private:
    std::shared_ptr<HeldBody> held_;
    SinkPtr<BodyOut> next_;
};

asio::awaitable<Result<BodyOut>> awaited_get(std::shared_ptr<BlobStore> store, std::string key) {
    auto body = co_await store->get(std::move(key));
    if (!body) co_return std::move(body).error();
    co_return BodyOut{std::move(*body), {}};
}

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

// --- operations that convert before the store call ---

asio::awaitable<Result<std::string>> presign_upload_op(std::shared_ptr<BlobStore> store, std::string key,
                                                       double expires_seconds, std::uint64_t max_bytes) {
    auto expires = seconds_to_duration("expires_seconds", expires_seconds);
    if (!expires) co_return std::move(expires).error();
    co_return co_await store->presign_upload(std::move(key), *expires, max_bytes);
}

asio::awaitable<Result<std::string>> presign_download_op(std::shared_ptr<BlobStore> store, std::string key,
                                                         double expires_seconds) {
    auto expires = seconds_to_duration("expires_seconds", expires_seconds);
    if (!expires) co_return std::move(expires).error();
    co_return co_await store->presign_download(std::move(key), *expires);
}

asio::awaitable<Result<std::optional<std::string>>> content_type_op(std::shared_ptr<BlobStore> store,
                                                                    std::string key) {
    auto info = co_await store->head(std::move(key));
    if (!info) co_return std::move(info).error();
    if (!*info) co_return std::optional<std::string>{};
    co_return std::optional<std::string>(std::move((*info)->content_type));
}

// --- results (under the interpreter lock, on the completion path) ---


PyObject* body_to_py(BodyOut out) {
    if (out.use_held) return out.held->take();
    if (out.held) out.held->release();
    if (out.built) return out.built.release();
    if (!out.body) Py_RETURN_NONE;
    return to_py_bytes(*out.body);
}


BlobInfoRecord info_record(BlobInfo info) {
    BlobInfoRecord r{std::move(info.key), info.size, std::move(info.content_type), std::move(info.etag),
                     epoch_ms(info.last_modified), {}};
    r.metadata.reserve(info.metadata.size());
    for (auto& entry : info.metadata) r.metadata.emplace_back(entry.first, std::move(entry.second));
    return r;
}

PyObject* head_to_py(std::optional<BlobInfo> info) {
    if (!info) Py_RETURN_NONE;
    return make_record(info_record(std::move(*info)));
}

PyObject* page_to_py(BlobListPage page) {
    BlobListPageRecord r;
    r.items.reserve(page.items.size());
    for (auto& info : page.items) r.items.push_back(info_record(std::move(info)));
    r.cursor = std::move(page.cursor);
    return make_record(std::move(r));
}

constexpr std::uint32_t kDefaultListLimit = 100;

const auto kBlobMethods = std::tuple{
    method("blob_put", params(required<Text>("key"), required<Body>("data"), optional<OptionalText>("content_type")),
           [](const ClientHandles& c, std::string key, Bytes data, std::optional<std::string> content_type) {
               return put_road(blob(c), std::move(key), std::move(data), PutOptions{std::move(content_type), {}});
           },
           &result::unit, "Store an object from raw `bytes` (binary-safe; no base64 needed)."),
    method("blob_get", params(required<Text>("key")),
           [](const ClientHandles& c, std::string key) { return get_road(blob(c), std::move(key)); }, &body_to_py,
           "Fetch an object as raw `bytes`, or `None`."),
    method("blob_presign_download", params(required<Text>("key"), required<Seconds>("expires_seconds")),
           [](const ClientHandles& c, std::string key, double expires) {
               auto store = blob(c);
               return on(store, presign_download_op(store, std::move(key), expires));
           },
           &result::text),
    method("blob_presign_upload",
           params(required<Text>("key"), required<Seconds>("expires_seconds"), required<U64>("max_bytes")),
           [](const ClientHandles& c, std::string key, double expires, std::uint64_t max_bytes) {
               auto store = blob(c);
               return on(store, presign_upload_op(store, std::move(key), expires, max_bytes));
           },
           &result::text),
    method("blob_content_type", params(required<Text>("key")),
           [](const ClientHandles& c, std::string key) {
               auto store = blob(c);
               return on(store, content_type_op(store, std::move(key)));
           },
           &result::optional_text),
    method("blob_delete", params(required<Text>("key")),
           [](const ClientHandles& c, std::string key) { return on(blob(c), &BlobStore::del, std::move(key)); },
           &result::boolean),
    method("blob_verify_presign",
           params(required<Text>("method"), required<Text>("key"), required<I64>("expires_epoch"),
                  required<U64>("max_bytes"), required<Text>("sig")),
           [](const ClientHandles& c, std::string method, std::string key, std::int64_t expires_epoch,
              std::uint64_t max_bytes, std::string sig) {
               return on(blob(c), &BlobStore::verify_presign, std::move(method), std::move(key), expires_epoch,
                         max_bytes, std::move(sig));
           },
           &result::boolean,
           "Verify a presigned URL's query params against the signing secret. Returns\n"
           "`True` only if the signature matches and the URL has not expired."),
    method("blob_head", params(required<Text>("key")),
           [](const ClientHandles& c, std::string key) { return on(blob(c), &BlobStore::head, std::move(key)); },
           &head_to_py,
           "Full object metadata (size, content type, etag, last-modified, user metadata),\n"
           "or `None` if the object does not exist."),
    method("blob_list",
           params(required<Text>("prefix"), optional<OptionalText>("cursor"),
                  defaulted<U32>("limit", kDefaultListLimit, "100")),
           [](const ClientHandles& c, std::string prefix, std::optional<std::string> cursor, std::uint32_t limit) {
               // A listing walks the store, however large: the runtime road.
               return blob(c)->list(std::move(prefix), std::move(cursor), limit);
           },
           &page_to_py,
           "List up to `limit` objects under `prefix` in lexicographic key order, with cursor\n"
           "pagination. Returns a `BlobListPage` (`items` plus a next-page `cursor`)."),
    method("blob_put_object",
           params(required<Text>("key"), required<Body>("data"), optional<OptionalText>("content_type"),
                  optional<OptionalMeta>("metadata")),
           [](const ClientHandles& c, std::string key, Bytes data, std::optional<std::string> content_type,
              Meta metadata) {
               return put_road(blob(c), std::move(key), std::move(data),
                               PutOptions{std::move(content_type), std::move(metadata)});
           },
           &result::unit, "Store an object from raw `bytes` with optional content type and user metadata."),
};

}  // namespace

std::span<const PyMethodDef> blob_methods() { return method_defs<kBlobMethods>(); }

}  // namespace kelto::py
