// How every observed operation of a durable store (PostgreSQL stores,
// filesystem blobs, presigning) runs: span, start instant, outcome, then
// record_op. An operation its caller cancelled records no outcome and no
// metric; its span just closes. That holds however the cancellation ended it:
// abandoned at a suspension, or (as the binding runs operations) finished
// with the failed wait that cancellation leaves behind, which is not a
// failure of the store, or, for one that hands its outcome to a sink, handed
// to a caller that no longer wants it. observe_op and ObservedSink decide
// this for every store; none checks on its own.
//
// A store keeps one Observer (its tracing target and primitive) and runs each
// operation through it, naming the operation and its span fields; the body
// lives in a coroutine of its own that the wrapper starts inside the span:
//
//   asio::awaitable<Result<bool>> PostgresKv::del(std::string key) {
//       co_return co_await kObserver.run("delete", {kKeyHash, obs::hashed(key)},
//                                        [&](const obs::Span&) { return del_impl(std::move(key)); });
//   }
//
// A field listed without a value is declared empty; the body fills it through
// the span it is handed (span.record("queue.job_id", ...)), which it takes by
// value (the wrapper's own copy ends with the wrapper). Values that cost
// something to make (a hash, a copy of a text) are made only when a recorder
// listens: obs::hashed(text), obs::text(text). An operation that hands its
// outcome to a sink instead of returning it is observed by Observer::sink.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>

#include <array>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <variant>

#include "common/error.hpp"
#include "common/sink.hpp"
#include "obs/metrics.hpp"
#include "obs/span.hpp"

namespace kelto::obs {

// Text whose short_hash fills a field; hashed only when a recorder listens.
struct Hashed {
    std::string_view text;
};
inline Hashed hashed(std::string_view text) noexcept { return Hashed{text}; }

// Text that fills a field as it is; copied only when a recorder listens.
struct Text {
    std::string_view text;
};
inline Text text(std::string_view text) noexcept { return Text{text}; }

// One span field as declared: empty, a value, the hash of a text or a text.
// The views must hold until the span is declared (the wrapper's call).
struct Field {
    Field(std::string_view name) : name(name) {}  // NOLINT: a bare name declares an empty field
    Field(std::string_view name, Hashed text) : name(name), value(text) {}
    Field(std::string_view name, Text text) : name(name), value(text) {}
    Field(std::string_view name, FieldValue v) : name(name), value(std::move(v)) {}

    std::string_view name;
    std::variant<std::monostate, FieldValue, Hashed, Text> value;
};

// Reads the start instant on construction; records only on finish(), so a
// guard destroyed without finishing (an abandoned coroutine frame) leaves no
// trace but the span's closing. Not thread-safe; movable with its operation.
class OpObservation {
public:
    explicit OpObservation(Span span) noexcept : span_(std::move(span)), start_(MonoClock::now()) {}

    const Span& span() const noexcept { return span_; }
    Instant start() const noexcept { return start_; }

    // Writes `outcome` ("ok" or the error's label) and, on failure,
    // `error.variant` on the span, then calls record_op. Call once. Never fails.
    void finish(const Error* error) noexcept;

private:
    Span span_;
    Instant start_;
};

// Runs `op` inside `span` and returns its result unchanged after recording,
// unless cancellation reached the awaiting coroutine meanwhile: then nothing
// is recorded, whatever `op` returned. `op` must be a not-yet-started
// awaitable (as a coroutine call returns it), so that its argument checks run
// after the start instant. Completes with whatever `op` completes with;
// thread-safe as `op` is.
template <class T>
asio::awaitable<Result<T>> observe_op(Span span, asio::awaitable<Result<T>> op) {
    OpObservation observation(std::move(span));
    Result<T> result = co_await std::move(op);
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() == asio::cancellation_type::none)
        observation.finish(result.has_value() ? nullptr : &result.error());
    co_return result;
}

// observe_op for an operation that hands its outcome to a sink: records on
// delivery, then passes the outcome on; records nothing when `next` no longer
// wants it (its caller cancelled). Abandoned undelivered, it records nothing
// (as an abandoned coroutine does) and leaves `next` to its own end.
template <class T>
class ObservedSink final : public Sink<T> {
public:
    ObservedSink(Span span, SinkPtr<T> next) noexcept : observation_(std::move(span)), next_(std::move(next)) {}

    void deliver(Result<T> outcome) override {
        if (next_->wanted()) observation_.finish(outcome.has_value() ? nullptr : &outcome.error());
        next_->deliver(std::move(outcome));
    }
    bool wanted() const noexcept override { return next_->wanted(); }

private:
    OpObservation observation_;
    SinkPtr<T> next_;
};

// The observing side of one store: its tracing target and primitive.
// Immutable; thread-safe.
class Observer {
public:
    constexpr Observer(std::string_view target, Primitive primitive) noexcept
        : target_(target), primitive_(primitive) {}

    // Declares the span "kelto.<primitive>.<op>" with its fields (names must
    // outlive the span: literals), then calls `make(span)` for the operation's
    // not-yet-started body and returns it wrapped in observe_op. Not a
    // coroutine: `make` may capture the caller's arguments by reference. One
    // overload per field count up to three, and one for a list of fields
    // named before the co_await: a braced list of fields inside a co_await
    // expression miscompiles on g++ 12 ("array used as initializer").
    template <class Make>
    auto run(std::string_view op, Make&& make) const {
        return run_with(op, {}, std::forward<Make>(make));
    }
    template <class Make>
    auto run(std::string_view op, Field a, Make&& make) const {
        const Field fields[] = {std::move(a)};
        return run_with(op, fields, std::forward<Make>(make));
    }
    template <class Make>
    auto run(std::string_view op, Field a, Field b, Make&& make) const {
        const Field fields[] = {std::move(a), std::move(b)};
        return run_with(op, fields, std::forward<Make>(make));
    }
    template <class Make>
    auto run(std::string_view op, Field a, Field b, Field c, Make&& make) const {
        const Field fields[] = {std::move(a), std::move(b), std::move(c)};
        return run_with(op, fields, std::forward<Make>(make));
    }
    template <class Make>
    auto run(std::string_view op, std::span<const Field> fields, Make&& make) const {
        return run_with(op, fields, std::forward<Make>(make));
    }

    // The same for an operation that hands its outcome to `next`: the
    // returned sink records on delivery, then passes the outcome on.
    template <class T>
    SinkPtr<T> sink(std::string_view op, std::span<const Field> fields, SinkPtr<T> next) const {
        return std::make_unique<ObservedSink<T>>(declare(op, fields), std::move(next));
    }

    // sink() for an operation that also records fields of its own into the
    // span: both share one declaration.
    template <class T>
    std::pair<Span, SinkPtr<T>> span_and_sink(std::string_view op, std::span<const Field> fields,
                                              SinkPtr<T> next) const {
        Span span = declare(op, fields);
        return {span, std::make_unique<ObservedSink<T>>(span, std::move(next))};
    }

    // A span with neither outcome nor metrics, for a call that has no
    // failure to report (a flag check falls back to its default).
    Span trace(std::string_view op, std::span<const Field> fields) const {
        return declare(op, fields, Span::Outcome::Omit);
    }

private:
    Span declare(std::string_view op, std::span<const Field> fields,
                 Span::Outcome outcome = Span::Outcome::Declare) const;

    template <class Make>
    auto run_with(std::string_view op, std::span<const Field> fields, Make&& make) const {
        Span span = declare(op, fields);
        auto body = std::forward<Make>(make)(std::as_const(span));
        return observe_op(std::move(span), std::move(body));
    }

    std::string_view target_;
    Primitive primitive_;
};

}  // namespace kelto::obs
