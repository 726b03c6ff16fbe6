/*
 * Builds the KeltoClient Python type and the state each client object owns. joined_methods merges
 * the per-family method tables into one table in kMethodOrder's order, and client_spec places it
 * in the type's slots before the type is made. new_client_handles gives each client its own lease
 * table and receipt counter, and records its fork generation. That generation decides whether
 * dealloc or a dropped NewClient asks Kelto to close in the background, since a client inherited
 * through fork() is never closed here.
 */
#include "lib/python/client.hpp"

#include <array>
#include <string_view>
#include <vector>

#include "lib/kelto.hpp"
#include "lib/python/method_table.hpp"
#include "queue/lease_table.hpp"
#include "runtime/runtime.hpp"

namespace kelto::py {
namespace {

// The class's method table, in this order; each family's table supplies the
// entries (a family not wired in yet supplies none).
constexpr auto kMethodOrder = std::to_array<std::string_view>({
    "init",                  "init_from",           "kv_set",              "kv_get",
    "kv_set_bytes",          "kv_get_bytes",        "kv_mget",             "kv_incr",
    "kv_delete",             "kv_exists",           "kv_scan",             "config_set",
    "config_get",            "config_delete",       "set_flag_percent",    "flag",
    "blob_put",              "blob_get",            "blob_presign_download", "blob_presign_upload",
    "blob_content_type",     "blob_delete",         "blob_verify_presign", "hash_password",
    "verify_password",       "needs_rehash",        "create_session",      "validate_session",
    "revoke_session",        "revoke_all_sessions", "create_api_key",      "verify_api_key",
    "create_token",          "consume_token",       "schedule_at",         "schedule_cron",
    "run_scheduler_once",    "maintain",            "queue_depth",         "queue_enqueue",
    "queue_dequeue",         "queue_ack",           "queue_nack",          "queue_heartbeat",
    "pubsub_publish",        "pubsub_subscribe",    "pubsub_channel",      "postgres_url",
    "backend_report",        "kv_expire",           "kv_compare_and_swap", "kv_scan_page",
    "blob_head",             "blob_list",           "blob_put_object",     "rate_limit_check",
    "schedule_cancel",       "schedule_cancel_at",  "schedule_list",       "set_flag_on",
    "set_flag_off",          "set_flag_allow_list", "delete_flag",         "validate_session_info",
    "verify_api_key_info",   "revoke_api_key",
});

using Family = std::span<const PyMethodDef> (*)();
constexpr auto kFamilies = std::to_array<Family>({&lifecycle_methods, &kv_methods, &queue_methods,
                                                 &schedule_methods, &config_methods, &blob_methods,
                                                 &auth_methods, &pubsub_methods, &ratelimit_methods});

// The joined table, null-terminated; null with an exception set when a family
// declares a method the class order does not list (it would go missing).
PyMethodDef* joined_methods() {
    static std::vector<PyMethodDef> table;
    // After the first success, every call returns the same pointer. The type keeps that pointer,
    // so the vector must never grow after this point.
    if (!table.empty()) return table.data();
    // Each slot matches a position in kMethodOrder. A name that no family supplies leaves its slot
    // null and is skipped later, so the order may list methods that are not wired in yet.
    std::vector<const PyMethodDef*> found(kMethodOrder.size(), nullptr);
    for (Family family : kFamilies) {
        for (const PyMethodDef& def : family()) {
            std::size_t i = 0;
            while (i < kMethodOrder.size() && kMethodOrder[i] != def.ml_name) ++i;
            // Both a name missing from the order and a second definition of the same name are
            // refused. Nothing has been pushed at this point, so a later call starts again from an
            // empty table.
            if (i == kMethodOrder.size() || found[i] != nullptr) {
                raise_binding_fault(std::string("method `") + def.ml_name + "` is not in the class's method order");
                return nullptr;
            }
            found[i] = &def;
        }
    }
    for (const PyMethodDef* def : found)
        if (def != nullptr) table.push_back(*def);
    // Python's method list ends at an entry with a null name.
    table.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
    return table.data();
}

// The object owns its client's close: asked for here, in the background
// (calls in flight finish first), so this returns at once on whatever thread
// Python frees the object. The handles then only free memory. A client
// inherited through fork() is the parent's to close.
void client_dealloc(PyObject* self) {
    // The handles are read before instance_dealloc frees the memory they live in.
    const ClientHandles& handles = payload<ClientHandles>(self);
    if (made_in_this_process(handles.fork_generation)) Kelto::close_later(handles.kelto);
    instance_dealloc<ClientHandles>(self);
}

// Entry 1 must stay Py_tp_methods, because client_spec writes the joined table into g_slots[1].
PyType_Slot g_slots[] = {
    {Py_tp_doc, const_cast<char*>("A Kelto client: one Postgres pool, every primitive, driven on a shared async\n"
                                  "runtime. Construct with `await KeltoClient.init()`, which reads `kelto.toml`.")},
    {Py_tp_methods, nullptr},  // filled by client_spec()
    {Py_tp_dealloc, reinterpret_cast<void*>(&client_dealloc)},
    {Py_tp_new, reinterpret_cast<void*>(&refuse_new)},
    {0, nullptr}};

// The basic size covers the whole Instance, handles included. refuse_new in the slots means Python
// code cannot construct the type, so objects come only from make_client.
PyType_Spec g_spec = {"builtins.KeltoClient", static_cast<int>(sizeof(ClientObject)), 0, Py_TPFLAGS_DEFAULT,
                      g_slots};

}  // namespace

// This must run before the type is created from the spec. It returns null, with the exception from
// joined_methods set, when the table cannot be built.
PyType_Spec* client_spec() {
    PyMethodDef* methods = joined_methods();
    if (methods == nullptr) return nullptr;
    g_slots[1].pfunc = methods;
    return &g_spec;
}

namespace detail {
// Returns the handles by value, so the shared pointers stay alive even if the object is freed
// while the call runs.
ClientHandles handles_of(PyObject* self) { return payload<ClientHandles>(self); }
Gate::Pass enter_client(const ClientHandles& handles) noexcept { return handles.kelto->enter(); }
}  // namespace detail

ClientHandles new_client_handles(std::shared_ptr<Kelto> kelto) {
    // The receipt counter starts at 0. The generation recorded here is the one the fork checks
    // compare against.
    return ClientHandles{std::move(kelto), std::make_shared<LeaseTable>(),
                         std::make_shared<std::atomic<std::uint64_t>>(0), kelto::fork_generation()};
}

// A generation that differs from the current process's generation marks the client as inherited,
// so it must not be used or closed here.
bool made_in_this_process(std::uint64_t fork_generation) noexcept {
    return fork_generation == kelto::fork_generation();
}

// After handed_over the handles are reset and kelto is null, so only a client that never reached
// its object is closed here.
NewClient::~NewClient() {
    if (handles_.kelto && made_in_this_process(handles_.fork_generation)) Kelto::close_later(handles_.kelto);
}

Error client_closed() { return Error::config("this client is closed; create a new client"); }

Error used_after_fork() {
    return Error::config(
        "this client was created before the process forked and cannot be used in the child; "
        "create a new client after the fork");
}

PyObject* make_client(ClientHandles handles) { return new_instance(ClassId::KeltoClient, std::move(handles)); }

}  // namespace kelto::py
