// The KeltoClient object: the handles one client object owns, and the
// entry-point shape shared by its methods.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "common/error.hpp"
#include "lib/python/types.hpp"

namespace kelto {
class Kelto;
class LeaseTable;
}

namespace kelto::py {

struct ClientHandles {
    std::shared_ptr<Kelto> kelto;
    std::shared_ptr<LeaseTable> leases;
    std::shared_ptr<std::atomic<std::uint64_t>> receipt_counter;
    std::uint64_t fork_generation = 0;  // of the process that made the client
};

using ClientObject = Instance<ClientHandles>;

// Fresh per-object state around an assembled client: an empty lease table
// and a receipt counter at 0. Never fails apart from memory; thread-safe.
ClientHandles new_client_handles(std::shared_ptr<Kelto> kelto);

// A client assembled by init, on its way to its Python object, which then
// owns its close (the object's deallocation asks for it). Released before
// that (init cancelled after the client was built, or the object could not
// be made), it asks for the close itself, in the background: the release
// never waits for pools or a server, whatever thread drops it.
class NewClient {
public:
    explicit NewClient(ClientHandles handles) noexcept : handles_(std::move(handles)) {}
    NewClient(NewClient&&) noexcept = default;
    NewClient& operator=(NewClient&&) = delete;
    ~NewClient();

    const ClientHandles& handles() const noexcept { return handles_; }
    // The Python object took the handles over: no close from here.
    void handed_over() noexcept { handles_ = ClientHandles{}; }

private:
    ClientHandles handles_;
};

// Whether the object was made by this process rather than inherited through
// fork(). An inherited one must not be used: its stores' locks may have been
// held by parent threads that the child does not have, and its waiters belong
// to the parent's runtime. Never blocks.
bool made_in_this_process(std::uint64_t fork_generation) noexcept;

// The ConfigError an inherited client or subscription answers with, worded as
// the connection pool words it for durable backends.
Error used_after_fork();
// The ConfigError a call answers with once its client began closing (a call
// racing with the interpreter's exit, say).
Error client_closed();

// A new KeltoClient instance owning `handles`; null with an exception set.
// Needs the interpreter lock.
PyObject* make_client(ClientHandles handles);

// Every method: METH_FASTCALL | METH_KEYWORDS (self is null for the static ones).
#define KELTO_PY_METHOD(name) PyObject* name(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)

}  // namespace kelto::py
