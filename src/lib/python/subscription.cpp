// The Subscription class. Each object holds one shared ClosableSubscription
// (the close flag and the locked stream); every running __anext__ and aclose
// holds its own handle to it, so the stream lives until the last of them is
// done or aclose releases it.
#include "lib/python/subscription.hpp"

#include <memory>
#include <string>
#include <variant>

#include "lib/python/runtime_road.hpp"
#include "lib/python/client.hpp"
#include "lib/python/exceptions.hpp"
#include "lib/python/py_cache.hpp"
#include "lib/python/py_ref.hpp"
#include "lib/python/py_values.hpp"
#include "lib/python/types.hpp"
#include "pubsub/closable_subscription.hpp"
#include "runtime/runtime.hpp"

namespace kelto::py {
namespace {

using pubsub::ClosableSubscription;
using pubsub::StreamEnd;

struct SubscriptionState {
    std::shared_ptr<ClosableSubscription> sub;
    std::uint64_t fork_generation = 0;  // of the process that subscribed
};

// A payload stays a claim until it is converted: when the caller cancelled
// the awaitable meanwhile, the outcome is dropped, and with it the claim,
// which gives the payload back to the next read instead of losing it.
using NextItem = std::variant<pubsub::PayloadClaim, StreamEnd>;

// Payload items and the stream's end are results; an Error item is raised.
asio::awaitable<Result<NextItem>> anext_op(std::shared_ptr<ClosableSubscription> sub) {
    auto next = co_await sub->next_claim();
    if (auto* claim = std::get_if<pubsub::PayloadClaim>(&next)) co_return NextItem(std::move(*claim));
    if (auto* error = std::get_if<Error>(&next)) co_return std::move(*error);
    co_return NextItem(std::get<StreamEnd>(next));
}

asio::awaitable<Result<Unit>> aclose_op(std::shared_ptr<ClosableSubscription> sub) {
    co_await sub->close();
    co_return Unit{};
}

// A subscription inherited through fork() is left alone in the child: its
// stream's lock and waiters belong to the parent's threads. Reading it fails
// as the client's methods do; closing it does nothing, so clean-up code in
// the child runs through.
asio::awaitable<Result<NextItem>> anext_refused_after_fork() { co_return used_after_fork(); }
asio::awaitable<Result<Unit>> aclose_in_child() { co_return Unit{}; }

bool inherited(PyObject* self) { return !made_in_this_process(payload<SubscriptionState>(self).fork_generation); }

// Under the interpreter lock. The end is StopAsyncIteration, set as the
// outcome's exception (the bridge hands a conversion's exception on).
PyObject* step_to_py(NextItem step) {
    if (auto* claim = std::get_if<pubsub::PayloadClaim>(&step)) {
        PyObject* bytes = to_py_bytes(claim->payload());
        if (bytes != nullptr) (void)claim->accept();
        return bytes;
    }
    PyErr_SetString(PyExc_StopAsyncIteration,
                    std::get<StreamEnd>(step) == StreamEnd::Closed ? "subscription closed" : "subscription ended");
    return nullptr;
}

PyObject* closed_to_py(Unit) { return PyTuple_New(0); }

std::shared_ptr<ClosableSubscription> subscription_of(PyObject* self) { return payload<SubscriptionState>(self).sub; }

PyObject* sub_aiter(PyObject* self) {
    Py_INCREF(self);
    return self;
}

PyObject* payload_to_bytes(const std::string& payload) { return to_py_bytes(payload); }

// A future of the running loop, already resolved with what was at hand.
// Taken only once the future exists, and a payload stays a claim until its
// future holds it: one whose bytes cannot be made (or set) goes back to the
// head of the subscription for the next read, and the caller hears why.
PyObject* anext_at_once(ClosableSubscription& sub, PayloadToBytes to_bytes) {
    PyRef loop = PyRef::steal(PyObject_CallNoArgs(cache().o_get_running_loop));
    if (!loop) return nullptr;
    PyRef future = PyRef::steal(PyObject_CallMethodObjArgs(loop.get(), cache().s_create_future, nullptr));
    if (!future) return nullptr;
    auto now = sub.try_claim_now();
    if (!now) return nullptr;  // nothing at hand: no exception set, the caller goes the long way
    PyRef outcome;
    PyObject* setter = cache().s_set_result;
    auto* claim = std::get_if<pubsub::PayloadClaim>(&*now);
    if (claim != nullptr) {
        outcome = PyRef::steal(to_bytes(claim->payload()));
    } else if (auto* error = std::get_if<Error>(&*now)) {
        outcome = to_python_exception(std::move(*error));
        setter = cache().s_set_exception;
    } else {
        const char* text = std::get<StreamEnd>(*now) == StreamEnd::Closed ? "subscription closed" : "subscription ended";
        PyRef message = PyRef::steal(PyUnicode_FromString(text));
        if (message) outcome = PyRef::steal(PyObject_CallFunctionObjArgs(PyExc_StopAsyncIteration, message.get(), nullptr));
        setter = cache().s_set_exception;
    }
    if (!outcome) return nullptr;
    PyRef done = PyRef::steal(PyObject_CallMethodObjArgs(future.get(), setter, outcome.get(), nullptr));
    if (!done) return nullptr;
    if (claim != nullptr) (void)claim->accept();
    return future.release();
}

PyObject* sub_anext(PyObject* self) noexcept {
    try {
        if (inherited(self)) return spawn_awaitable(anext_refused_after_fork(), &step_to_py, nullptr);
        auto sub = subscription_of(self);
        // A reader that is behind takes what is buffered without a trip
        // through the runtime: the loop gets a finished future.
        if (PyObject* ready = anext_at_once(*sub, &payload_to_bytes)) return ready;
        if (PyErr_Occurred()) return nullptr;
        std::shared_ptr<const void> keep_alive = sub;
        return spawn_awaitable(anext_op(std::move(sub)), &step_to_py, std::move(keep_alive));
    } catch (...) {
        return raise_caught();
    }
}

PyObject* sub_aclose(PyObject* self, PyObject*) noexcept {
    try {
        if (inherited(self)) return spawn_awaitable(aclose_in_child(), &closed_to_py, nullptr);
        auto sub = subscription_of(self);
        std::shared_ptr<const void> keep_alive = sub;
        return spawn_awaitable(aclose_op(std::move(sub)), &closed_to_py, std::move(keep_alive));
    } catch (...) {
        return raise_caught();
    }
}

PyMethodDef g_subscription_methods[] = {
    {"aclose", reinterpret_cast<PyCFunction>(&sub_aclose), METH_NOARGS,
     "aclose($self)\n--\n\n"
     "Unsubscribe now, releasing the broadcast receiver instead of waiting for GC. Call when a\n"
     "client's connection closes (e.g. a GraphQL subscription's WebSocket). Any pending\n"
     "`__anext__` stops immediately; idempotent; the iterator then stops."},
    {nullptr, nullptr, 0, nullptr}};

PyType_Slot g_subscription_slots[] = {
    {Py_tp_doc, const_cast<char*>("A live subscription, usable as a Python async iterator\n"
                                  "(`async for payload in subscription:`). Each item is `bytes`.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(&instance_dealloc<SubscriptionState>)},
    {Py_tp_new, reinterpret_cast<void*>(&refuse_new)},
    {Py_tp_methods, g_subscription_methods},
    {Py_am_aiter, reinterpret_cast<void*>(&sub_aiter)},
    {Py_am_anext, reinterpret_cast<void*>(&sub_anext)},
    {0, nullptr}};

PyType_Spec g_subscription_spec = {"builtins.Subscription", static_cast<int>(sizeof(Instance<SubscriptionState>)),
                                   0, Py_TPFLAGS_DEFAULT, g_subscription_slots};

}  // namespace

PyType_Spec* subscription_spec() { return &g_subscription_spec; }

PyObject* anext_at_hand(PyObject* subscription, PayloadToBytes to_bytes) {
    return anext_at_once(*subscription_of(subscription), to_bytes);
}

PyObject* make_subscription(pubsub::SubscriptionStream stream) {
    auto sub = ClosableSubscription::create(std::move(stream));
    return new_instance(ClassId::Subscription, SubscriptionState{std::move(sub), kelto::fork_generation()});
}

}  // namespace kelto::py
