// How every observed operation (PostgreSQL stores, filesystem blobs,
// presigning) runs: start instant, span, outcome, then record_op. An operation
// abandoned before it completes records no outcome and no metric; its span
// just closes.
//
// A store operation declares its span (own fields first, filled as far as
// known), then hands observe_op the span and the not-yet-started work:
//
//   asio::awaitable<Result<bool>> PostgresKv::exists(std::string key) {
//       obs::Span span("keltolib::kv::postgres", Primitive::Kv, "exists", {"kv.key_hash", "kv.hit"});
//       span.record_lazy("kv.key_hash", [&] { return short_hash(key); });
//       co_return co_await obs::observe_op(span, exists_unobserved(span, std::move(key)));
//   }
//
// exists_unobserved(obs::Span span, std::string key) validates, runs the
// statement and records its late fields (span.record("kv.hit", *hit)).
#pragma once

#include <asio/awaitable.hpp>

#include <string_view>
#include <utility>

#include "common/error.hpp"
#include "obs/metrics.hpp"
#include "obs/span.hpp"

namespace kelto::obs {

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

// Runs `op` inside `span` and returns its result unchanged after recording.
// `op` must be a not-yet-started awaitable (as a coroutine call returns it),
// so that its argument checks run after the start instant. Completes with
// whatever `op` completes with; thread-safe as `op` is.
template <class T>
asio::awaitable<Result<T>> observe_op(Span span, asio::awaitable<Result<T>> op) {
    OpObservation observation(std::move(span));
    Result<T> result = co_await std::move(op);
    observation.finish(result.has_value() ? nullptr : &result.error());
    co_return result;
}

}  // namespace kelto::obs
