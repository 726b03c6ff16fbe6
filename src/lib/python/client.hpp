// The KeltoClient object: the handles one client object owns, and the
// entry-point shape shared by its methods.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "lib/python/types.hpp"

namespace kelto {
class Kelto;
}

namespace kelto::py {

// Receipts handed out by one client object (filled by the queue methods).
class LeaseTable;

struct ClientHandles {
    std::shared_ptr<Kelto> kelto;
    std::shared_ptr<LeaseTable> leases;
    std::shared_ptr<std::atomic<std::uint64_t>> receipt_counter;
};

using ClientObject = Instance<ClientHandles>;

// Fresh per-object state around an assembled client: an empty lease table
// and a receipt counter at 0. Never fails apart from memory; thread-safe.
ClientHandles new_client_handles(std::shared_ptr<Kelto> kelto);

// A new KeltoClient instance owning `handles`; null with an exception set.
// Needs the interpreter lock.
PyObject* make_client(ClientHandles handles);

// Every method: METH_FASTCALL | METH_KEYWORDS (self is null for the static ones).
#define KELTO_PY_METHOD(name) PyObject* name(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)

}  // namespace kelto::py
