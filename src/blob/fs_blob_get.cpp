// The filesystem blob store's get: awaited, or handed off (get_then) with the
// body read where it costs least, and the guessed body of a lone large get.
#include "blob/fs_blob.hpp"

#include <asio/post.hpp>

#include <utility>

#include "blob/blob_rules.hpp"
#include "blob/blob_spans.hpp"
#include "blob/fs_blob_parts.hpp"
#include "blob/fs_errors.hpp"
#include "blob/fs_files.hpp"
#include "runtime/runtime.hpp"
#include "runtime/spin_gate.hpp"

namespace kelto {

using namespace fs_blob_parts;

namespace {

// The outcome of a get whose row named a file: its body, or nothing when the
// file is gone (a row without its file counts as absent).
BlobBody found_body(const obs::Span& span, std::optional<Bytes> body) {
    span.record(blob_spans::kHit, body.has_value());
    if (!body) return BlobBody{};
    span.record(blob_spans::kSizeBytes, static_cast<std::uint64_t>(body->size()));
    return std::make_shared<const Bytes>(std::move(*body));
}

Result<BlobBody> read_body(const std::filesystem::path& root, const FileRef& ref, const obs::Span& span) {
    auto body = fs_files::read_object_file(root, ref.data_ref, ref.size);
    if (!body) return std::move(body).error();
    return found_body(span, std::move(*body));
}

}  // namespace

asio::awaitable<Result<BlobBody>> FsBlob::get_impl(obs::Span span, std::string key) {
    auto stored = prepare_lookup(common_.ns, key);
    if (!stored) co_return stored.error();
    auto value = co_await refs_.get(std::move(*stored));
    if (!value) co_return value.error();
    if (!*value) {
        span.record(blob_spans::kHit, false);
        co_return BlobBody{};
    }
    auto ref = FileRef::parse(std::move(**value));
    if (!ref) co_return ref.error();
    if (auto body = fs_files::read_cached_object_file(root_, ref->data_ref, ref->size, kCachedReadLimit))
        co_return found_body(span, std::move(body));
    auto read = guarded<Result<BlobBody>>(
        [root = root_, ref = std::move(*ref), span] { return read_body(root, ref, span); });
    co_return co_await run_warm<Result<BlobBody>>(runners_, runtime_.executor(), std::move(read));
}

// The row's reference arrives on the runtime worker that read it: a body in
// the kernel's caches is read right there; any other is read by a thread of
// the blocking pool, which hands the outcome on itself.
class FsBlob::BodyRead final : public Sink<std::optional<std::string>> {
public:
    // Counts the get among the store's gets before their read from its start.
    BodyRead(FsBlob& store, std::string stored_key, obs::Span span, SinkPtr<BlobBody> next) noexcept
        : store_(store), stored_key_(std::move(stored_key)), span_(std::move(span)), next_(std::move(next)) {
        store_.gets_before_read_.fetch_add(1, std::memory_order_relaxed);
    }
    ~BodyRead() override { stop_counting(); }

    // The caller reads the file `data_ref` (of `size` bytes) itself: when the
    // row names it, no body is read here.
    void set_held(std::string data_ref, std::size_t size) {
        held_ref_ = std::move(data_ref);
        held_size_ = size;
    }

    void deliver(Result<std::optional<std::string>> value) override {
        const bool alone = stop_counting() && SpinGate::process().idle();
        if (!value) return next_->deliver(std::move(value).error());
        if (!*value) {
            store_.recent_refs_.forget(stored_key_);
            span_.record(blob_spans::kHit, false);
            return next_->deliver(BlobBody{});
        }
        auto ref = FileRef::parse(std::move(**value));
        if (!ref) return next_->deliver(std::move(ref).error());
        store_.recent_refs_.remember(stored_key_, ref->data_ref);
        // The guessed file counts only at the length the row records; at any
        // other, the read below reports it.
        if (held_ref_ && ref->data_ref == *held_ref_ && ref->size == held_size_) {
            span_.record(blob_spans::kHit, true);
            span_.record(blob_spans::kSizeBytes, static_cast<std::uint64_t>(held_size_));
            return next_->deliver(BlobStore::guessed_body());
        }
        const std::size_t limit = alone ? kAloneCachedReadLimit : kCachedReadLimit;
        if (auto body = fs_files::read_cached_object_file(store_.root_, ref->data_ref, ref->size, limit))
            return next_->deliver(found_body(span_, std::move(body)));
        // Abandoned unrun (the pool stopped), the task drops `next` undelivered.
        store_.runners_->submit(
            std::make_unique<OnPool>(store_.root_, std::move(*ref), std::move(span_), std::move(next_)));
    }

private:
    struct OnPool final : WarmRunners::Task {
        OnPool(std::filesystem::path root, FileRef ref, obs::Span span, SinkPtr<BlobBody> next) noexcept
            : root(std::move(root)), ref(std::move(ref)), span(std::move(span)), next(std::move(next)) {}
        std::filesystem::path root;
        FileRef ref;
        obs::Span span;
        SinkPtr<BlobBody> next;
        // Delivers in run(): the next step may build the caller's object
        // here, which a runner counted idle would hold up its next task for.
        void run() noexcept override {
            std::optional<Result<BlobBody>> outcome;
            try {
                outcome.emplace(read_body(root, ref, span));
            } catch (...) {
                outcome.emplace(blob_fs_task_failed());
            }
            next->deliver(std::move(*outcome));
        }
        void finish() noexcept override {}
    };

    // Whether this was the store's only get before its read; counts it out
    // (once).
    bool stop_counting() noexcept {
        if (!counted_) return false;
        counted_ = false;
        return store_.gets_before_read_.fetch_sub(1, std::memory_order_relaxed) == 1;
    }

    FsBlob& store_;
    const std::string stored_key_;
    obs::Span span_;
    SinkPtr<BlobBody> next_;
    std::optional<std::string> held_ref_;
    std::size_t held_size_ = 0;
    bool counted_ = true;
};

class FsBlob::FileGuess final : public GuessedBody {
public:
    FileGuess(std::string data_ref, fs_files::OpenObjectFile file) noexcept
        : data_ref(std::move(data_ref)), file_(std::move(file)) {}
    std::size_t size() const noexcept override { return file_.size(); }
    Status read_into(char* into) const noexcept override { return file_.read_into(into); }

    const std::string data_ref;

private:
    fs_files::OpenObjectFile file_;
};

std::optional<asio::awaitable<void>> FsBlob::get_then(std::string key, SinkPtr<BlobBody> sink) {
    return start_get(std::move(key), std::move(sink), nullptr);
}

std::optional<asio::awaitable<void>> FsBlob::get_then_guessed(std::string key, SinkPtr<BlobBody> sink,
                                                              std::shared_ptr<const GuessedBody> guess) {
    return start_get(std::move(key), std::move(sink), dynamic_cast<const FileGuess*>(guess.get()));
}

std::shared_ptr<const GuessedBody> FsBlob::guess_body(std::string_view key, std::size_t min_size) {
    if (gets_before_read_.load(std::memory_order_relaxed) != 0 || !SpinGate::process().idle()) return nullptr;
    try {
        auto stored = prepare_lookup(common_.ns, key);
        if (!stored) return nullptr;
        auto ref = recent_refs_.find(*stored);
        if (!ref) return nullptr;
        auto file = fs_files::open_cached_object_file(root_, *ref, min_size, kAloneCachedReadLimit);
        if (!file) return nullptr;
        return std::make_shared<const FileGuess>(std::move(*ref), std::move(*file));
    } catch (...) {
        return nullptr;  // out of memory: no guess
    }
}

// A get whose caller reads `guess` itself reads no body when the row names
// the guessed file.
std::optional<asio::awaitable<void>> FsBlob::start_get(std::string key, SinkPtr<BlobBody> sink,
                                                       const FileGuess* guess) {
    const obs::Field fields[] = {{blob_spans::kKeyHash, obs::hashed(key)}, obs::Field(blob_spans::kHit),
                                 obs::Field(blob_spans::kSizeBytes)};
    auto [span, observed] = kObserver.span_and_sink("get", fields, std::move(sink));
    auto stored = prepare_lookup(common_.ns, key);
    if (!stored) {
        observed->deliver(std::move(stored).error());
        return std::nullopt;
    }
    auto read = std::make_unique<BodyRead>(*this, *stored, std::move(span), std::move(observed));
    if (guess) read->set_held(guess->data_ref, guess->size());
    return refs_.get_then(std::move(*stored), std::move(read));
}

}  // namespace kelto
