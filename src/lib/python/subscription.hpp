// The Subscription class: an asynchronous iterator over the payloads of one
// topic, made only by pubsub_subscribe.
#pragma once

#include <Python.h>

#include <string>

#include "pubsub/subscription_stream.hpp"

namespace kelto::py {

// A new Subscription reading `stream`; null with an exception set. Needs the
// interpreter lock.
PyObject* make_subscription(pubsub::SubscriptionStream stream);

// How a payload becomes its `bytes` object (new reference; null with an
// exception set on failure).
using PayloadToBytes = PyObject* (*)(const std::string& payload);

// The first step of __anext__ on `subscription` (a Subscription): a future of
// the running loop already resolved with what the subscription holds at hand
// (a payload, an error item, its end), its payloads made by `to_bytes`. Null
// without an exception when nothing is at hand; null with one on failure.
// Needs the interpreter lock.
PyObject* anext_at_hand(PyObject* subscription, PayloadToBytes to_bytes);

}  // namespace kelto::py
