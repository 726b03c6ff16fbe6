// A hidden namespace for the binding's own tests, attached as `_testing` to
// the test build of the module only (python-test/; the module that ships has
// none of this). It drives the call bridge with operations that need no
// backend.
#include <Python.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "lib/kelto.hpp"
#include "lib/python/args.hpp"
#include "lib/python/client.hpp"
#include "lib/python/delivery.hpp"
#include "lib/python/entry.hpp"
#include "lib/python/handed_road.hpp"
#include "lib/python/inline_road.hpp"
#include "lib/python/method_table.hpp"
#include "lib/python/py_values.hpp"
#include "lib/python/records.hpp"
#include "lib/python/runtime_road.hpp"
#include "lib/python/seconds.hpp"
#include "lib/python/subscription.hpp"
#include "lib/python/types.hpp"
#include "obs/capturing_recorder.hpp"
#include "obs/observe.hpp"
#include "runtime/inline_run.hpp"

namespace kelto::py {
namespace {

// Incremented when a sleep_op ends: finished when its timer fires, abandoned when the wait ends
// with an error code. sleep_counts reads both; they are atomic so they can be read while sleeps
// complete.
std::atomic<long long> g_sleeps_finished{0};
std::atomic<long long> g_sleeps_abandoned{0};

// Converts first, so a negative, NaN or infinite value fails with Error::invalid before any timer
// exists and without touching either counter.
asio::awaitable<Result<bool>> sleep_op(double seconds) {
    auto d = seconds_to_duration("seconds", seconds);
    if (!d) co_return d.error();
    asio::steady_timer timer(co_await asio::this_coro::executor, d->to_chrono());
    // as_tuple turns a failed wait into an error code instead of an exception, so a cancelled
    // timer still reaches the counting branch below.
    auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) {
        ++g_sleeps_abandoned;
        co_return Error::unavailable("sleep abandoned");
    }
    ++g_sleeps_finished;
    co_return true;
}

// Returns its argument unchanged; the only work is the suspension.
asio::awaitable<Result<std::int64_t>> echo_op(std::int64_t value) {
    // One real suspension, like a store round trip.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_return value;
}

// Kinds 0 to 5 pick an Error constructor, and kind 2 drops the message; any other kind, negative
// ones included, gives a backend error carrying `retryable`.
asio::awaitable<Result<bool>> fail_op(int kind, std::string message, bool retryable) {
    switch (kind) {
        case 0: co_return Error::config(message);
        case 1: co_return Error::unavailable(message);
        case 2: co_return Error::not_found();
        case 3: co_return Error::precondition(message);
        case 4: co_return Error::limit(message);
        case 5: co_return Error::invalid(message);
        default: {
            // Gives the backend error a source whose description is fixed text, apart from the
            // message.
            struct Source : ErrorSource {
                std::string describe() const override { return "driver detail"; }
            };
            co_return Error::backend(message, std::make_unique<Source>(), retryable);
        }
    }
}

// Exposes seconds_to_duration as (whole seconds, nanoseconds). For example, 1.5 has shift 52 and
// mantissa 3·2^51, so whole is 1, the fraction 2^51 scales to 2^51·10^9, and shifting by 52 gives
// (1, 500000000) with no remainder.
asio::awaitable<Result<std::tuple<std::uint64_t, std::uint32_t>>> seconds_op(std::string name, double value) {
    auto d = seconds_to_duration(name, value);
    if (!d) co_return d.error();
    co_return std::tuple<std::uint64_t, std::uint32_t>{d->secs(), d->subsec_nanos()};
}

// Escapes the coroutine as an exception after one suspension instead of returning a Result: a
// std::runtime_error with the text, or a plain int when the text is empty.
asio::awaitable<Result<bool>> fault_op(std::string text) {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    if (!text.empty()) throw std::runtime_error(text);
    throw 42;
}

// Result converters handed to the spawn functions, each returning a new Python object.
PyObject* bool_to_py(bool v) { return to_py(v); }
PyObject* int_to_py(std::int64_t v) { return to_py(v); }

// Completes without suspending.
asio::awaitable<Result<std::int64_t>> value_op(std::int64_t value) { co_return value; }

// A result converter that throws instead of building its object, as one
// whose allocation fails would.
PyObject* throwing_convert(std::int64_t) { throw std::runtime_error("the result could not be built"); }

// A payload's bytes that cannot be made.
PyObject* failing_bytes(const std::string&) {
    // Sets MemoryError and returns null, the failure shape PayloadToBytes requires.
    PyErr_NoMemory();
    return nullptr;
}

// Handed calls whose outcome the test hands over itself (handed_release),
// each through an observed sink as a store's is; and the recorder that
// record_ops installs.
struct HandedCalls {
    // Guards both fields below; handed_hold, handed_release, record_ops and ops_recorded all take
    // it.
    std::mutex mutex;
    // Sinks in arrival order; handed_release takes the front one, so the oldest call is answered
    // first.
    std::vector<SinkPtr<std::int64_t>> parked;
    // Kept so ops_recorded can read the recorder record_ops installed; null when none is
    // installed.
    std::shared_ptr<obs::CapturingRecorder> recorder;
};
HandedCalls& handed_calls() {
    static HandedCalls calls;
    return calls;
}
// Each parked sink is wrapped under this observer, so a handed call passes through the observed
// path as a store's call does.
constexpr obs::Observer kHandedObserver("keltolib::testing", Primitive::Kv);

// Binding runs first and conversion only if it succeeded; either failure returns null. The sleep
// runs on the runtime road.
KELTO_PY_METHOD(t_sleep) {
    static const char* const names[] = {"seconds"};
    static const Signature sig{"_testing.sleep()", names, 1};
    BoundArgs a;
    double seconds = 0;
    if (!bind_arguments(sig, args, nargs, kwnames, a) || !convert(to_seconds, a[0], seconds, "seconds"))
        return nullptr;
    (void)self;
    return spawn_awaitable(sleep_op(seconds), &bool_to_py);
}

// sleep on the inline road: an operation that claims to complete inline
// and suspends, as a store with a wrong claim would.
KELTO_PY_METHOD(t_inline_sleep) {
    static const char* const names[] = {"seconds"};
    static const Signature sig{"_testing.inline_sleep()", names, 1};
    BoundArgs a;
    double seconds = 0;
    if (!bind_arguments(sig, args, nargs, kwnames, a) || !convert(to_seconds, a[0], seconds, "seconds"))
        return nullptr;
    (void)self;
    // sleep_op suspends on its timer, so using it on the inline road breaks the inline claim;
    // inline_suspensions reports how often that happened.
    return spawn_inline(sleep_op(seconds), &bool_to_py);
}

PyObject* t_sleep_counts(PyObject*, PyObject*) {
    // Builds a tuple of two long long values: (finished, abandoned).
    return Py_BuildValue("(LL)", g_sleeps_finished.load(), g_sleeps_abandoned.load());
}

// Counted after each report is written: a test waits on the count and reads
// the captured stderr once, since reading it while a report is being written
// can lose that report.
PyObject* t_inline_suspensions(PyObject*, PyObject*) { return PyLong_FromLongLong(inline_suspensions()); }

KELTO_PY_METHOD(t_echo) {
    static const char* const names[] = {"value"};
    static const Signature sig{"_testing.echo()", names, 1};
    BoundArgs a;
    std::int64_t value = 0;
    if (!bind_arguments(sig, args, nargs, kwnames, a) || !convert(to_i64, a[0], value, "value")) return nullptr;
    (void)self;
    return spawn_awaitable(echo_op(value), &int_to_py);
}

// All three parameters must be bound; an empty `retryable` counts as false through value_or.
KELTO_PY_METHOD(t_fail) {
    static const char* const names[] = {"kind", "message", "retryable"};
    static const Signature sig{"_testing.fail()", names, 3};
    BoundArgs a;
    std::int64_t kind = 0;
    std::string message;
    std::optional<bool> retryable;
    if (!bind_arguments(sig, args, nargs, kwnames, a) || !convert(to_i64, a[0], kind, "kind") ||
        !convert(to_text, a[1], message, "message") || !convert(to_optional_flag, a[2], retryable, "retryable"))
        return nullptr;
    (void)self;
    return spawn_awaitable(fail_op(static_cast<int>(kind), std::move(message), retryable.value_or(false)),
                           &bool_to_py);
}

KELTO_PY_METHOD(t_seconds) {
    static const char* const names[] = {"name", "value"};
    // The name only labels the error, as in "<name> must be a non-negative number of seconds".
    static const Signature sig{"_testing.seconds()", names, 2};
    BoundArgs a;
    std::string name;
    double value = 0;
    if (!bind_arguments(sig, args, nargs, kwnames, a) || !convert(to_text, a[0], name, "name") ||
        !convert(to_seconds, a[1], value, "value"))
        return nullptr;
    (void)self;
    // "K" and "I" build an unsigned long long and an unsigned int, so seconds up to 2^64 - 1 come
    // through without sign trouble.
    return spawn_awaitable(seconds_op(std::move(name), value), [](std::tuple<std::uint64_t, std::uint32_t> d) {
        return Py_BuildValue("(KI)", static_cast<unsigned long long>(std::get<0>(d)),
                             static_cast<unsigned int>(std::get<1>(d)));
    });
}

KELTO_PY_METHOD(t_fault) {
    static const char* const names[] = {"text"};
    static const Signature sig{"_testing.fault()", names, 1};
    BoundArgs a;
    std::string text;
    if (!bind_arguments(sig, args, nargs, kwnames, a) || !convert(to_text, a[0], text, "text")) return nullptr;
    (void)self;
    return spawn_awaitable(fault_op(std::move(text)), &bool_to_py);
}

// A call whose result converter throws: on the inline road (`inline_road`
// true) or the runtime road, holding a pass of `client` when one is given
// (its close then waits for the call).
KELTO_PY_METHOD(t_convert_throws) {
    static const char* const names[] = {"inline_road", "client"};
    // The last number is how many parameters are required (bind shows (a, b, c=None) with 2):
    // `inline_road` is required and `client` optional.
    static const Signature sig{"_testing.convert_throws()", names, 1};
    BoundArgs a;
    if (!bind_arguments(sig, args, nargs, kwnames, a)) return nullptr;
    (void)self;
    // Any object's truthiness counts; -1 means the test itself raised.
    const int here = PyObject_IsTrue(a[0]);
    if (here < 0) return nullptr;
    // With no client the hold stays empty, and the call holds no pass.
    CallHold hold;
    if (a[1] != nullptr && a[1] != Py_None) {
        if (!PyObject_TypeCheck(a[1], class_type(ClassId::KeltoClient))) {
            PyErr_SetString(PyExc_TypeError, "a KeltoClient is expected");
            return nullptr;
        }
        ClientHandles handles = detail::handles_of(a[1]);
        // The hold keeps the client's handle and its pass until the call ends, which is why
        // closing the client waits for it.
        hold = CallHold(handles.kelto, detail::enter_client(handles));
        if (!hold.pass) return raise_binding_fault("the client is closing");
    }
    // Both roads run the same value_op(7); only the road that reports the converter's exception
    // differs.
    if (here) return spawn_inline(value_op(7), &throwing_convert, std::move(hold));
    return spawn_awaitable(value_op(7), &throwing_convert, std::move(hold));
}

// What __anext__ does first, with a payload's bytes that cannot be made.
KELTO_PY_METHOD(t_anext_unconvertible) {
    static const char* const names[] = {"subscription"};
    static const Signature sig{"_testing.anext_unconvertible()", names, 1};
    BoundArgs a;
    if (!bind_arguments(sig, args, nargs, kwnames, a)) return nullptr;
    (void)self;
    if (!PyObject_TypeCheck(a[0], class_type(ClassId::Subscription))) {
        PyErr_SetString(PyExc_TypeError, "a Subscription is expected");
        return nullptr;
    }
    // A payload at hand fails in failing_bytes, so this returns null with MemoryError, and the
    // unaccepted claim goes back to the head of the subscription. An error item or the end still
    // yields a resolved future.
    PyObject* ready = anext_at_hand(a[0], &failing_bytes);
    // Null with no exception means nothing was at hand, which is reported as None.
    if (ready != nullptr || PyErr_Occurred()) return ready;
    Py_RETURN_NONE;
}

// Installs (true) or removes (false) a recorder of operation metrics.
PyObject* t_record_ops(PyObject*, PyObject* on) {
    const int install = PyObject_IsTrue(on);
    if (install < 0) return nullptr;
    HandedCalls& calls = handed_calls();
    std::lock_guard lock(calls.mutex);
    // Each install makes a fresh recorder, so counts start from zero. Installing happens under the
    // lock, so ops_recorded never reads a recorder other than the installed one.
    calls.recorder = install ? std::make_shared<obs::CapturingRecorder>() : nullptr;
    obs::install_recorder(calls.recorder);
    Py_RETURN_NONE;
}

// How many operations the recorder of record_ops counted.
PyObject* t_ops_recorded(PyObject*, PyObject*) {
    HandedCalls& calls = handed_calls();
    std::lock_guard lock(calls.mutex);
    // Counts 0 when no recorder is installed.
    return PyLong_FromLong(calls.recorder ? static_cast<long>(calls.recorder->counter_total("kelto_ops_total")) : 0);
}

// A handed call whose outcome waits for handed_release.
PyObject* t_handed_hold(PyObject*, PyObject*) {
    // Wraps the sink under the "get" operation, parks it and returns no awaitable. The outcome is
    // left to handed_release, which delivers to the parked sink.
    HandOff<std::int64_t> park = [](SinkPtr<std::int64_t> sink) -> std::optional<asio::awaitable<void>> {
        auto observed = kHandedObserver.sink<std::int64_t>("get", {}, std::move(sink));
        HandedCalls& calls = handed_calls();
        std::lock_guard lock(calls.mutex);
        calls.parked.push_back(std::move(observed));
        return std::nullopt;
    };
    return python_entry([&] { return spawn_handed(park, &int_to_py); });
}

// Hands `value` to the oldest call of handed_hold.
PyObject* t_handed_release(PyObject*, PyObject* value) {
    const long long v = PyLong_AsLongLong(value);
    // -1 is also a valid value, so only a pending exception marks a failed conversion.
    if (v == -1 && PyErr_Occurred()) return nullptr;
    SinkPtr<std::int64_t> sink;
    {
        HandedCalls& calls = handed_calls();
        std::lock_guard lock(calls.mutex);
        // Refused when nothing is parked instead of waiting.
        if (calls.parked.empty()) return raise_binding_fault("no handed call is waiting");
        sink = std::move(calls.parked.front());
        calls.parked.erase(calls.parked.begin());
    }
    // The inner block has already released the mutex, so whatever delivery sets off does not run
    // while handed_calls is locked.
    return python_entry([&] {
        sink->deliver(static_cast<std::int64_t>(v));
        Py_RETURN_NONE;
    });
}

// A table of the argument parser's cases: binds like a method with
// parameters (a, b, c=None) and returns what was bound.
KELTO_PY_METHOD(t_bind) {
    static const char* const names[] = {"a", "b", "c"};
    static const Signature sig{"_testing.bind()", names, 2};
    BoundArgs a;
    if (!bind_arguments(sig, args, nargs, kwnames, a)) return nullptr;
    (void)self;
    // An unbound `c` is null and is shown as None, so bind(1, 2) returns (1, 2, None).
    return Py_BuildValue("(OOO)", a[0], a[1], a[2] ? a[2] : Py_None);
}

PyObject* t_in_flight(PyObject*, PyObject*) { return PyLong_FromLongLong(calls_in_flight()); }
PyObject* t_closes_under_way(PyObject*, PyObject*) { return PyLong_FromSize_t(Kelto::closes_under_way()); }

// One instance of every result class with recognisable contents.
PyObject* t_records(PyObject*, PyObject*) {
    // The `once` record fills its optional fields with nullopt, which checks the empty case of
    // each field.
    ScheduleInfoRecord cron{"nightly", "cron", "0 3 * * *", "reports", 1.5e12, 1.4e12};
    ScheduleInfoRecord once{"once", "at", std::nullopt, "q", 2e12, std::nullopt};
    BlobInfoRecord blob{"a/b.txt", 5, "text/plain", "etag1", 1.7e12, {{"k", "v"}, {"x", "y"}}};
    PyRef list = PyRef::steal(PyList_New(0));
    if (!list) return nullptr;
    PyObject* items[] = {
        make_record(ScanPageRecord{{"a", "b"}, std::string("b")}),
        make_record(JobRecord{"j1", "r1", "payload", 2, 5, 1.25e12, "emails"}),
        make_record(QueueDepthRecord{1, 2, 18446744073709551615ull}),
        make_record(ScheduleInfoRecord(cron)),
        make_record(ScheduleInfoRecord(once)),
        make_record(SchedulePageRecord{{cron, once}, std::nullopt}),
        make_record(DecisionRecord{true, 4294967295u, 3, 1.5, std::nullopt}),
        make_record(SessionInfoRecord{"u1", 1.0, 2.0}),
        make_record(ApiKeyRecord{"k1", "secret", "label", 3.0}),
        make_record(ApiKeyInfoRecord{"k1", "owner", "label"}),
        make_record(BlobInfoRecord(blob)),
        make_record(BlobListPageRecord{{blob, blob}, std::string("a/b.txt")}),
        make_record(BackendInfoRecord{"kv", "memory", false, "none"}),
    };
    bool ok = true;
    for (PyObject* item : items) {
        // Every item is stolen even after a failure, so no reference leaks; any failure makes the
        // whole call return null.
        PyRef owned = PyRef::steal(item);
        if (!owned || PyList_Append(list.get(), owned.get()) < 0) ok = false;
    }
    return ok ? list.release() : nullptr;
}

// Flags for the KELTO_PY_METHOD functions, which take an argument vector, a count and keyword
// names.
constexpr int kCall = METH_FASTCALL | METH_KEYWORDS;
template <class F>
PyCFunction fn(F f) {
    // Casts through void(*)() to store a function of another signature in the PyCFunction field;
    // CPython calls it by the shape the flags declare.
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

PyMethodDef g_functions[] = {
    {"sleep", fn(&t_sleep), kCall, nullptr},
    {"sleep_counts", &t_sleep_counts, METH_NOARGS, nullptr},
    {"inline_suspensions", &t_inline_suspensions, METH_NOARGS, nullptr},
    {"inline_sleep", fn(&t_inline_sleep), kCall, nullptr},
    {"echo", fn(&t_echo), kCall, nullptr},
    {"fail", fn(&t_fail), kCall, nullptr},
    {"seconds", fn(&t_seconds), kCall, nullptr},
    {"fault", fn(&t_fault), kCall, nullptr},
    {"bind", fn(&t_bind), kCall, nullptr},
    {"in_flight", &t_in_flight, METH_NOARGS, nullptr},
    {"closes_under_way", &t_closes_under_way, METH_NOARGS, nullptr},
    {"records", &t_records, METH_NOARGS, nullptr},
    {"convert_throws", fn(&t_convert_throws), kCall, nullptr},
    {"anext_unconvertible", fn(&t_anext_unconvertible), kCall, nullptr},
    {"record_ops", &t_record_ops, METH_O, nullptr},
    {"ops_recorded", &t_ops_recorded, METH_NOARGS, nullptr},
    {"handed_hold", &t_handed_hold, METH_NOARGS, nullptr},
    {"handed_release", &t_handed_release, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr}};

}  // namespace

PyObject* make_testing_module() {
    // PyRef drops the module if adding the functions fails, so failure leaves nothing behind.
    PyRef module = PyRef::steal(PyModule_New("keltolib._testing"));
    if (!module || PyModule_AddFunctions(module.get(), g_functions) < 0) return nullptr;
    return module.release();
}

}  // namespace kelto::py
