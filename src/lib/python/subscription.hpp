// The Subscription class: an asynchronous iterator over the payloads of one
// topic, made only by pubsub_subscribe.
#pragma once

#include <Python.h>

#include "pubsub/subscription_stream.hpp"

namespace kelto::py {

// A new Subscription reading `stream`; null with an exception set. Needs the
// interpreter lock.
PyObject* make_subscription(pubsub::SubscriptionStream stream);

}  // namespace kelto::py
