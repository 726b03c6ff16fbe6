#include <gtest/gtest.h>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "obs/capturing_recorder.hpp"
#include "common/keys.hpp"
#include "obs/observe.hpp"
#include "support/block_on.hpp"

namespace kelto::obs {
namespace {

using Labels = std::vector<std::pair<std::string, std::string>>;

constexpr std::string_view kTarget = "keltolib::kv::postgres";

// Stands in for a store operation: records its own field, then succeeds or fails.
asio::awaitable<Result<int>> fake_op(Span span, std::optional<Error> failure) {
    // The field is recorded before the success or failure branch, so the span holds it either way,
    // in its declared slot after kv.key_hash.
    span.record("kv.hit", true);
    if (failure) co_return *failure;
    co_return 7;
}

// Suspends on a timer for d before yielding 1, so a duration has a known floor and a frame can be
// left parked mid-operation.
asio::awaitable<Result<int>> sleeping_op(asio::steady_timer::duration d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
    co_return 1;
}

using test::boxed;

// Drives the awaitable to completion on the calling thread through test::block_on.
Result<int> run(asio::awaitable<Result<int>> op) { return test::block_on(std::move(op)); }

// Declares the two fields in the order the span must list them. The same span object goes both to
// observe_op and to the body, so the body's record lands in the span observe_op closes.
Result<int> run_observed(std::optional<Error> failure) {
    Span span(kTarget, Primitive::Kv, "get", {"kv.key_hash", "kv.hit"});
    span.record_lazy("kv.key_hash", [] { return std::string("0123456789abcdef"); });
    return run(observe_op(span, fake_op(span, std::move(failure))));
}

// Each test gets its own recorder, installed for the test's lifetime; rec is declared first so it
// exists when scoped is built from it.
class ObserveTest : public ::testing::Test {
protected:
    std::shared_ptr<CapturingRecorder> rec = std::make_shared<CapturingRecorder>();
    ScopedRecorder scoped{rec};
};

TEST_F(ObserveTest, SuccessCountsOnceRecordsDurationAndNoError) {
    auto r = run_observed(std::nullopt);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 7);

    auto metrics = rec->metrics();
    // A success yields exactly two metrics, the ops counter and then the duration, with no error
    // count.
    ASSERT_EQ(metrics.size(), 2u);
    EXPECT_EQ(metrics[0].name, "kelto_ops_total");
    EXPECT_EQ(metrics[0].target, "keltolib::obs");
    EXPECT_EQ(metrics[0].level, Level::Info);
    EXPECT_EQ(metrics[0].labels, (Labels{{"primitive", "kv"}, {"op", "get"}, {"outcome", "ok"}}));
    EXPECT_EQ(metrics[0].value, 1.0);
    EXPECT_EQ(metrics[1].name, "kelto_op_duration_seconds");
    EXPECT_EQ(metrics[1].labels, (Labels{{"primitive", "kv"}, {"op", "get"}}));
    // fake_op never suspends, so only a non-negative duration can be asserted here.
    EXPECT_GE(metrics[1].value, 0.0);
    EXPECT_EQ(rec->counter_total("kelto_errors_total"), 0.0);

    auto spans = rec->spans();
    ASSERT_EQ(spans.size(), 1u);
    const auto& s = spans[0];
    EXPECT_EQ(s.name, "kelto.kv.get");
    EXPECT_EQ(s.target, kTarget);
    EXPECT_EQ(s.level, Level::Info);
    ASSERT_EQ(s.fields.size(), 4u);  // own fields first, then outcome and error.variant
    EXPECT_EQ(s.fields[0].name, "kv.key_hash");
    EXPECT_EQ(s.fields[1].name, "kv.hit");
    EXPECT_EQ(s.fields[2].name, "outcome");
    EXPECT_EQ(s.fields[3].name, "error.variant");
    EXPECT_EQ(s.fields[0].value, FieldValue(std::string("0123456789abcdef")));
    EXPECT_EQ(s.fields[1].value, FieldValue(true));
    EXPECT_EQ(s.fields[2].value, FieldValue(std::string("ok")));
    // On success error.variant is declared but left empty.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(s.fields[3].value));
}

TEST_F(ObserveTest, FailureCountsItsLabelAndReturnsTheSameError) {
    // Each Error factory is paired with the label expected as both the outcome and the error
    // variant; distinct messages show the message passes through intact.
    const std::vector<std::pair<Error, std::string>> cases = {
        {Error::not_found(), "not_found"},
        {Error::limit("key is 600 bytes"), "limit"},
        {Error::invalid("ttl must be positive"), "invalid"},
        {Error::unavailable("database temporarily unavailable"), "unavailable"},
        {Error::backend("database error"), "backend"},
        {Error::precondition("x"), "precondition"},
        {Error::config("y"), "config"},
    };
    for (const auto& [error, label] : cases) {
        SCOPED_TRACE(label);
        // Cleared per case so each iteration's totals start from zero.
        rec->clear();
        auto r = run_observed(error);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), error);
        EXPECT_EQ(r.error().message(), error.message());

        EXPECT_EQ(rec->counter_total("kelto_ops_total", {{"primitive", "kv"}, {"op", "get"}, {"outcome", label}}), 1.0);
        // A total of 1 with no label filter shows each failed operation is counted exactly once.
        EXPECT_EQ(rec->counter_total("kelto_ops_total"), 1.0);
        EXPECT_EQ(rec->counter_total("kelto_errors_total"), 1.0);
        auto metrics = rec->metrics();
        // A failure adds a third metric, the error counter, after the count and duration; it is
        // labelled by variant instead of outcome.
        ASSERT_EQ(metrics.size(), 3u);
        EXPECT_EQ(metrics[2].name, "kelto_errors_total");
        EXPECT_EQ(metrics[2].labels, (Labels{{"primitive", "kv"}, {"op", "get"}, {"variant", label}}));

        auto spans = rec->spans();
        ASSERT_EQ(spans.size(), 1u);
        EXPECT_EQ(*spans[0].field("outcome"), FieldValue(label));
        EXPECT_EQ(*spans[0].field("error.variant"), FieldValue(label));
    }
}

// A 30 ms sleep inside the body gives at least 0.03 s, so timing spans the body's suspension and
// not just its start.
TEST_F(ObserveTest, DurationCoversTheWholeOperation) {
    Span span("keltolib::blob::fs", Primitive::Blob, "put", {"blob.key_hash"});
    auto r = run(observe_op(span, sleeping_op(std::chrono::milliseconds(30))));
    ASSERT_TRUE(r);
    auto metrics = rec->metrics();
    ASSERT_EQ(metrics.size(), 2u);
    EXPECT_EQ(metrics[1].name, "kelto_op_duration_seconds");
    EXPECT_GE(metrics[1].value, 0.03);
    EXPECT_EQ(metrics[1].labels, (Labels{{"primitive", "blob"}, {"op", "put"}}));
}

TEST_F(ObserveTest, AbandonedOperationRecordsNothing) {
    // The frame is destroyed while suspended, as when the runtime drops the task.
    {
        // poll runs the spawned task only until the hour-long wait suspends; leaving this scope
        // destroys the io_context and, with it, the suspended frame.
        asio::io_context io;
        Span span(kTarget, Primitive::Kv, "set", {"kv.key_hash"});
        asio::co_spawn(io, boxed(observe_op(std::move(span), sleeping_op(std::chrono::hours(1)))), asio::detached);
        io.poll();
        EXPECT_TRUE(rec->metrics().empty());
    }
    EXPECT_TRUE(rec->metrics().empty());
    auto spans = rec->spans();
    // The moved-in span still closes when the frame dies, but with outcome and error.variant empty
    // and no metrics.
    ASSERT_EQ(spans.size(), 1u);  // the span just closes
    EXPECT_TRUE(std::holds_alternative<std::monostate>(*spans[0].field("outcome")));
    EXPECT_TRUE(std::holds_alternative<std::monostate>(*spans[0].field("error.variant")));

    // Cancelled through its cancellation slot: the operation unwinds at its suspension point.
    rec->clear();
    asio::io_context io;
    asio::cancellation_signal cancel;
    bool completed = false;
    // A terminal cancellation through the bound slot makes the timer wait fail; run() then lets
    // the frame unwind, and the handler still fires.
    asio::co_spawn(io, boxed(observe_op(Span(kTarget, Primitive::Kv, "get"), sleeping_op(std::chrono::hours(1)))),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, std::optional<Result<int>>) {
                       completed = true;
                   }));
    io.poll();
    cancel.emit(asio::cancellation_type::terminal);
    io.run();
    EXPECT_TRUE(completed);
    EXPECT_TRUE(rec->metrics().empty());
}

// An operation that answers cancellation with an outcome of its own: the
// failed wait becomes the error a store makes of it, or, for one that
// ignores it, the success it would have had.
asio::awaitable<Result<int>> answering_op(bool fail_when_cancelled) {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
    // as_tuple turns the aborted wait into an error code instead of an exception, so the body
    // chooses its own result.
    auto [ec] = co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec && fail_when_cancelled) co_return Error::backend("database error");
    co_return 1;
}

// As the binding runs an operation: cancellation is not thrown at its
// suspensions but left for it to notice.
asio::awaitable<Result<int>> without_throwing(asio::awaitable<Result<int>> op) {
    // Must precede awaiting op, so that cancellation reaches answering_op as an error code rather
    // than a throw.
    co_await asio::this_coro::throw_if_cancelled(false);
    co_return co_await std::move(op);
}

// For fail=true the body returns a backend error and for false it returns 1. In both cases
// observe_op forwards the result but records no metrics and leaves outcome empty, because the
// caller cancelled.
TEST_F(ObserveTest, OperationCancelledByItsCallerRecordsNothingWhateverItReturns) {
    for (bool fail : {true, false}) {
        SCOPED_TRACE(fail ? "fails when cancelled" : "succeeds anyway");
        rec->clear();
        asio::io_context io;
        asio::cancellation_signal cancel;
        std::optional<Result<int>> got;
        auto op = observe_op(Span(kTarget, Primitive::Auth, "create_session"), answering_op(fail));
        auto keep = [&](std::exception_ptr, std::optional<Result<int>> r) { got = std::move(r); };
        asio::co_spawn(io, boxed(without_throwing(std::move(op))), asio::bind_cancellation_slot(cancel.slot(), keep));
        io.poll();
        cancel.emit(asio::cancellation_type::terminal);
        io.run();
        ASSERT_TRUE(got);
        // has_value matches !fail, so the body's own outcome reaches the caller unchanged.
        EXPECT_EQ(got->has_value(), !fail);  // the outcome itself is passed on unchanged
        EXPECT_TRUE(rec->metrics().empty());
        auto spans = rec->spans();
        ASSERT_EQ(spans.size(), 1u);
        EXPECT_TRUE(std::holds_alternative<std::monostate>(*spans[0].field("outcome")));
        EXPECT_TRUE(std::holds_alternative<std::monostate>(*spans[0].field("error.variant")));
    }
}

TEST_F(ObserveTest, GuardRecordsOnlyOnFinish) {
    { OpObservation unfinished(Span(kTarget, Primitive::Queue, "ack", {"queue", "job.id"})); }
    EXPECT_TRUE(rec->metrics().empty());

    OpObservation finished(Span(kTarget, Primitive::Queue, "ack", {"queue", "job.id"}));
    finished.span().record("queue", std::string("emails"));
    auto err = Error::not_found();
    // finish takes a pointer to the error; passing not_found counts one error.
    finished.finish(&err);
    // Queried with only primitive and variant: the op label is left out of the match.
    EXPECT_EQ(rec->counter_total("kelto_errors_total", {{"primitive", "queue"}, {"variant", "not_found"}}), 1.0);
}

TEST_F(ObserveTest, SpanWithoutOutcomeFieldsAndUndeclaredFields) {
    {
        // Outcome::Omit keeps the span to its three declared fields, with no outcome or
        // error.variant.
        Span span("keltolib::config_store::postgres", Primitive::Config, "flag",
                  {"config.key_hash", "flag.result", "flag.reason"}, Span::Outcome::Omit);
        span.record("flag.result", true);
        // An undeclared name is dropped instead of being appended.
        span.record("not.declared", std::int64_t{3});  // ignored, as by a tracing facade
    }
    auto spans = rec->spans();
    ASSERT_EQ(spans.size(), 1u);
    // The name is built as "kelto." plus the primitive plus "." plus the op.
    EXPECT_EQ(spans[0].name, "kelto.config.flag");
    ASSERT_EQ(spans[0].fields.size(), 3u);
    EXPECT_EQ(spans[0].field("outcome"), nullptr);
    EXPECT_EQ(spans[0].field("not.declared"), nullptr);
    EXPECT_EQ(*spans[0].field("flag.result"), FieldValue(true));
}

// The one wrapper every durable store runs its operations through: the span's
// fields in the order listed, whatever kind of value fills them; the body
// inside, recording into the span it is handed; the sink form recording on
// delivery; a trace without outcome or metrics.
constexpr Observer kObserver(kTarget, Primitive::Kv);

TEST_F(ObserveTest, ObserverDeclaresEveryKindOfFieldAndRunsTheBodyInside) {
    std::string key = "user:1";
    // One field each of a hashed key, plain text, a raw value and a name declared empty for the
    // body to fill. With outcome and error.variant that makes the six fields checked below.
    const Field fields[] = {{"kv.key_hash", hashed(key)}, {"kv.key", text(key)},
                            {"kv.bytes", FieldValue(std::uint64_t{3})}, Field("kv.hit")};
    // run takes the op name, the fields, and a body that is handed the span and returns the
    // operation to await.
    auto r = run(kObserver.run("get", fields, [&](const Span& span) { return fake_op(span, std::nullopt); }));
    ASSERT_TRUE(r);
    auto spans = rec->spans();
    ASSERT_EQ(spans.size(), 1u);
    ASSERT_EQ(spans[0].fields.size(), 6u);
    // hashed stores short_hash of the key, not the key itself.
    EXPECT_EQ(spans[0].fields[0].value, FieldValue(short_hash(key)));
    EXPECT_EQ(spans[0].fields[1].value, FieldValue(std::string("user:1")));
    EXPECT_EQ(spans[0].fields[2].value, FieldValue(std::uint64_t{3}));
    EXPECT_EQ(spans[0].fields[3].value, FieldValue(true));  // the body's own record
    EXPECT_EQ(*spans[0].field("outcome"), FieldValue(std::string("ok")));
    EXPECT_EQ(rec->counter_total("kelto_ops_total", {{"op", "get"}, {"outcome", "ok"}}), 1.0);
}

// Test sink: stores whatever is delivered in the caller's optional, and reports the fixed wanted
// flag.
class KeptOutcome final : public Sink<int> {
public:
    explicit KeptOutcome(std::optional<Result<int>>& out, bool wanted = true) : out_(out), wanted_(wanted) {}
    void deliver(Result<int> outcome) override { out_ = std::move(outcome); }
    bool wanted() const noexcept override { return wanted_; }

private:
    // A reference, so the optional must outlive the sink.
    std::optional<Result<int>>& out_;
    bool wanted_;
};

TEST_F(ObserveTest, ObservedSinkRecordsOnDeliveryAndNothingWhenDroppedUndelivered) {
    std::optional<Result<int>> kept;
    const Field fields[] = {{"kv.key_hash", hashed("k")}};
    // Delivering through the observed sink forwards the error and records it as a not_found
    // failure.
    kObserver.sink<int>("get", fields, std::make_unique<KeptOutcome>(kept))->deliver(Error::not_found());
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->error().kind(), Error::Kind::NotFound);
    EXPECT_EQ(rec->counter_total("kelto_errors_total", {{"variant", "not_found"}}), 1.0);

    std::optional<Result<int>> never;
    { auto dropped = kObserver.sink<int>("get", fields, std::make_unique<KeptOutcome>(never)); }
    EXPECT_FALSE(never);
    EXPECT_EQ(rec->counter_total("kelto_ops_total"), 1.0);
    EXPECT_EQ(rec->spans().size(), 2u);
}

TEST_F(ObserveTest, ObservedSinkRecordsNothingForACallerThatTurnedTheOutcomeDown) {
    std::optional<Result<int>> kept;
    const Field fields[] = {{"kv.key_hash", hashed("k")}};
    auto observed = kObserver.sink<int>("get", fields, std::make_unique<KeptOutcome>(kept, false));
    // The observed sink reports the inner sink's wanted() unchanged.
    EXPECT_FALSE(observed->wanted());
    observed->deliver(7);
    observed.reset();
    // Delivery is forwarded even though unwanted, but no op is counted and the outcome field stays
    // empty.
    ASSERT_TRUE(kept);  // handed on all the same: the caller drops it
    EXPECT_EQ(**kept, 7);
    EXPECT_EQ(rec->counter_total("kelto_ops_total"), 0.0);
    auto spans = rec->spans();
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ(*spans[0].field("outcome"), FieldValue{});
}

TEST_F(ObserveTest, TraceDeclaresNoOutcomeAndRecordsNoMetric) {
    {
        const Field fields[] = {{"config.key_hash", hashed("k")}, Field("flag.result")};
        // trace returns a bare span with only the given fields; closing it records no metric.
        Span span = kObserver.trace("flag", fields);
        span.record("flag.result", true);
    }
    auto spans = rec->spans();
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ(spans[0].fields.size(), 2u);
    EXPECT_EQ(spans[0].field("outcome"), nullptr);
    EXPECT_TRUE(rec->metrics().empty());
}

// No fixture here, so no recorder is installed.
TEST(ObserveNoRecorderTest, NothingInstalledMeansDisabledSpansAndDroppedData) {
    ASSERT_EQ(current_recorder(), nullptr);
    Span span(kTarget, Primitive::Kv, "get", {"kv.key_hash"});
    // With no recorder the span is disabled, so records are dropped and lazy values are never
    // computed.
    EXPECT_FALSE(span.enabled());
    span.record("kv.key_hash", std::string("x"));  // a no-op
    span.record_lazy("kv.key_hash", []() -> std::string {
        ADD_FAILURE() << "computed a field of a disabled span";
        return {};
    });
    // observe_op still returns the body's error unchanged without a recorder.
    auto r = run(observe_op(span, fake_op(span, Error::not_found())));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Error::Kind::NotFound);

    // A recorder installed later sees nothing of what happened before.
    auto rec = std::make_shared<CapturingRecorder>();
    {
        // ScopedRecorder installs rec and restores the previous (null) recorder when it goes out
        // of scope.
        ScopedRecorder scoped(rec);
        EXPECT_EQ(current_recorder(), rec);
    }
    EXPECT_EQ(current_recorder(), nullptr);
    EXPECT_TRUE(rec->metrics().empty());
    EXPECT_TRUE(rec->spans().empty());
}

TEST(ObserveNoRecorderTest, SpanGoesToTheRecorderItWasCreatedUnder) {
    auto first = std::make_shared<CapturingRecorder>();
    auto second = std::make_shared<CapturingRecorder>();
    {
        ScopedRecorder a(first);
        // The span binds to the recorder current at its construction; it still closes into first
        // even though second is installed afterwards.
        Span span(kTarget, Primitive::Kv, "del");
        ScopedRecorder b(second);
        // record_op writes to whichever recorder is current, here second.
        record_op("kv", "del", "ok", MonoClock::now());
    }
    EXPECT_EQ(first->spans().size(), 1u);
    EXPECT_TRUE(first->metrics().empty());
    EXPECT_TRUE(second->spans().empty());
    EXPECT_EQ(second->counter_total("kelto_ops_total"), 1.0);
}

// elapsed_seconds gives the difference in seconds as a double: 1500 ms gives 1.5, 1 ns gives 1e-9,
// and an end before the start gives 0 rather than a negative value.
TEST(ElapsedSecondsTest, WholeAndFractionalSecondsAndAStartInTheFuture) {
    Instant t0{};
    EXPECT_DOUBLE_EQ(elapsed_seconds(t0, t0 + std::chrono::milliseconds(1500)), 1.5);
    EXPECT_DOUBLE_EQ(elapsed_seconds(t0, t0 + std::chrono::nanoseconds(1)), 1e-9);
    EXPECT_EQ(elapsed_seconds(t0 + std::chrono::seconds(1), t0), 0.0);
}

}  // namespace
}  // namespace kelto::obs
