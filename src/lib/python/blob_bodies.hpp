// The road of blob_get: how a body comes from the store to a Python `bytes`
// object. A large body is built into its object off the loop's thread, and
// a lone large get's body may be read by the loop's thread itself, straight
// into its object, while the store reads the key's row (BlobStore::guess_body).
#pragma once

#include <Python.h>

#include <memory>
#include <optional>
#include <string>

#include "blob/blob_store.hpp"
#include "common/error.hpp"
#include "lib/python/call_road.hpp"
#include "lib/python/py_ref.hpp"

namespace kelto::py {

class HeldBody;

// A body on its way to Python: the store's bytes, or (for a large one) the
// bytes object already built from them on the blocking pool, so that the
// copy, and the fresh memory it fills, cost the loop's thread nothing; or the
// body the loop's thread read itself (`held`). Holds Python objects: it is
// only ever dropped under the interpreter lock (inside its call's completion
// node). Outside any unnamed namespace: it is a template argument of the
// call roads, whose frames have external linkage.
struct BodyOut {
    BlobBody body;
    PyRef built;
    // A body the loop's thread read itself: the answer when `use_held`,
    // otherwise only carried here to be let go under the interpreter lock.
    std::shared_ptr<HeldBody> held;
    bool use_held = false;
    // The get failed: carried here rather than as the call's error so that
    // `held` reaches the completion too.
    std::optional<Error> failure;
};

// The road of one get of `key` from `store`.
CallRoad<BodyOut> get_road(std::shared_ptr<BlobStore> store, std::string key);

// The call's result (under the interpreter lock): the body as a new `bytes`
// object, None when absent, or null with the failure raised.
PyObject* body_to_py(BodyOut out);

}  // namespace kelto::py
