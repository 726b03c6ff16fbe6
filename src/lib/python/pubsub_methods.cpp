// The publish/subscribe methods of KeltoClient: one entry each. Topics and
// payloads are checked by the PubSub implementation, never here, so its
// errors reach Python unchanged.
#include "lib/kelto.hpp"
#include "lib/python/method_table.hpp"
#include "lib/python/py_values.hpp"
#include "lib/python/subscription.hpp"
#include "pubsub/pubsub.hpp"

namespace kelto::py {
namespace {

// Fetches the PubSub service from the client's kelto handle anew on every call.
std::shared_ptr<PubSub> pubsub_of(const ClientHandles& c) { return c.kelto->get<PubSub>(); }

// Publish yields Unit, which Python receives as a new empty tuple.
PyObject* unit_to_py(Unit) { return PyTuple_New(0); }
// The stream is moved into the new Subscription object.
PyObject* subscription_to_py(pubsub::SubscriptionStream stream) { return make_subscription(std::move(stream)); }
// Invalid UTF-8 in the channel name becomes U+FFFD rather than failing.
PyObject* channel_to_py(std::string name) { return to_py_str(name); }

// Each entry pairs a method name, its parameters, a lambda that receives the ClientHandles and
// then the converted arguments in order, the converter for its result, and a docstring.
const auto kPubsubMethods = std::tuple{
    method("pubsub_publish", params(required<Text>("topic"), required<Text>("payload")),
           [](const ClientHandles& c, std::string topic, std::string payload) {
               // Publish and subscribe go through on; pubsub_channel calls channel directly and
               // returns the name at once.
               return on(pubsub_of(c), &PubSub::publish, std::move(topic), std::move(payload));
           },
           &unit_to_py,
           "Publish a payload to a realtime topic (it is handed to the backend; delivery to the\n"
           "subscribers is not awaited)."),
    method("pubsub_subscribe", params(required<Text>("topic")),
           [](const ClientHandles& c, std::string topic) {
               return on(pubsub_of(c), &PubSub::subscribe, std::move(topic));
           },
           &subscription_to_py,
           "Subscribe to a realtime topic. `await`s registration, then yields a\n"
           "[`Subscription`] usable as `async for payload in subscription:`."),
    method("pubsub_channel", params(required<Text>("topic")),
           [](const ClientHandles& c, std::string topic) { return pubsub_of(c)->channel(topic); }, &channel_to_py,
           "The Postgres `LISTEN`/`NOTIFY` channel a topic maps to. Pure and cheap: computed\n"
           "from the topic and the namespace, with no I/O. Prefer `pubsub_subscribe`."),
};

}  // namespace

// One PyMethodDef per entry of kPubsubMethods.
std::span<const PyMethodDef> pubsub_methods() { return method_defs<kPubsubMethods>(); }

}  // namespace kelto::py
