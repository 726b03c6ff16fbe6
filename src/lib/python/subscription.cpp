// The Subscription class. Its payload and its methods (aclose and the
// asynchronous-iterator protocol) arrive with the publish/subscribe methods;
// until then the class exists so the module lists all of its classes.
#include "lib/python/types.hpp"

namespace kelto::py {
namespace {

struct SubscriptionState {};

PyType_Slot g_slots[] = {
    {Py_tp_doc, const_cast<char*>("A live subscription, usable as a Python async iterator\n"
                                  "(`async for payload in subscription:`). Each item is `bytes`.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(&instance_dealloc<SubscriptionState>)},
    {Py_tp_new, reinterpret_cast<void*>(&refuse_new)},
    {0, nullptr}};

PyType_Spec g_spec = {"builtins.Subscription", static_cast<int>(sizeof(Instance<SubscriptionState>)), 0,
                      Py_TPFLAGS_DEFAULT, g_slots};

}  // namespace

PyType_Spec* subscription_spec() { return &g_spec; }

}  // namespace kelto::py
