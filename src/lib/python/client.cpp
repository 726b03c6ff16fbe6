#include "lib/python/client.hpp"

#include "lib/python/bridge.hpp"
#include "lib/python/client_methods.hpp"
#include "lib/python/lease_table.hpp"

namespace kelto::py {
namespace {

#define KELTO_DOC(sig, text) sig "\n--\n\n" text

PyCFunction as_cfunction(PyObject* (*f)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*)) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

constexpr int kCall = METH_FASTCALL | METH_KEYWORDS;

// In the order of the class's method table; the families not listed here
// are added with their methods.
PyMethodDef g_methods[] = {
    {"init", as_cfunction(&client_init), kCall | METH_STATIC,
     KELTO_DOC("init()",
               "Read `kelto.toml` from the current directory and build the client from it.\n"
               "The file is the single source of configuration; its string values may reference the\n"
               "environment as `${VAR}` / `${VAR:-default}`. The system database is migrated at\n"
               "start-up. `await` it.")},
    {"init_from", as_cfunction(&client_init_from), kCall | METH_STATIC,
     KELTO_DOC("init_from(path)",
               "Like `init`, but reads the `kelto.toml` at `path` instead of the one in the current\n"
               "directory. `await` it.")},
    {"kv_set", as_cfunction(&kv_set), kCall,
     KELTO_DOC("kv_set($self, key, value, ttl_seconds=None, if_not_exists=None, if_exists=None)", "")},
    {"kv_get", as_cfunction(&kv_get), kCall, KELTO_DOC("kv_get($self, key)", "")},
    {"kv_set_bytes", as_cfunction(&kv_set_bytes), kCall,
     KELTO_DOC("kv_set_bytes($self, key, value, ttl_seconds=None, if_not_exists=None)",
               "`SET key` with raw value bytes (lossless, unlike `kv_set`). Returns whether\nthe write happened.")},
    {"kv_get_bytes", as_cfunction(&kv_get_bytes), kCall,
     KELTO_DOC("kv_get_bytes($self, key)", "`GET key` \u2192 the raw value bytes, or `None`. Lossless, unlike `kv_get`.")},
    {"kv_mget", as_cfunction(&kv_mget), kCall,
     KELTO_DOC("kv_mget($self, keys)",
               "`MGET keys` \u2192 a list with one slot per input key (the value as a string, or\n`None` if "
               "missing/expired), in input order. One round-trip.")},
    {"kv_incr", as_cfunction(&kv_incr), kCall, KELTO_DOC("kv_incr($self, key, by)", "")},
    {"kv_delete", as_cfunction(&kv_delete), kCall, KELTO_DOC("kv_delete($self, key)", "")},
    {"kv_exists", as_cfunction(&kv_exists), kCall, KELTO_DOC("kv_exists($self, key)", "")},
    {"kv_scan", as_cfunction(&kv_scan), kCall,
     KELTO_DOC("kv_scan($self, prefix, limit)", "`SCAN prefix*` (first page) \u2192 up to `limit` matching keys.")},
    {"maintain", as_cfunction(&client_maintain), kCall,
     KELTO_DOC("maintain($self)",
               "Run periodic housekeeping once: sweep expired kv keys, settled or dead queue jobs,\n"
               "stale ratelimit buckets and expired sessions. Call it on an interval alongside\n"
               "`run_scheduler_once`.")},
    {"postgres_url", as_cfunction(&client_postgres_url), kCall,
     KELTO_DOC("postgres_url($self)",
               "The resolved connection string of Kelto's system database \u2014 the configured\n"
               "`[postgres] url`, or the DSN an embedded server minted at init. Contains\n"
               "credentials; use it to point the app's own tables/pool at the same database\n"
               "(the only way to reach an embedded server from outside Kelto).")},
    {"backend_report", as_cfunction(&client_backend_report), kCall,
     KELTO_DOC("backend_report($self)", "A backend report: which provider powers each primitive (for health pages/logs).")},
    {"kv_expire", as_cfunction(&kv_expire), kCall,
     KELTO_DOC("kv_expire($self, key, ttl_seconds)",
               "`EXPIRE key ttl_seconds`. Sets/replaces the TTL on a live key; `False` if absent.")},
    {"kv_compare_and_swap", as_cfunction(&kv_compare_and_swap), kCall,
     KELTO_DOC("kv_compare_and_swap($self, key, old, new_value)",
               "Atomic compare-and-swap (string values). Writes `new_value` iff the current value\n"
               "equals `old` (`old=None` means \"expected absent/expired\"). Returns success.")},
    {"kv_scan_page", as_cfunction(&kv_scan_page), kCall,
     KELTO_DOC("kv_scan_page($self, prefix, cursor=None, limit=100)",
               "`SCAN prefix*` with cursor pagination. Returns a `ScanPage` (`keys` plus a\n"
               "next-page `cursor`); pass `cursor` back for the next page (`None` when done).")},
    {nullptr, nullptr, 0, nullptr}};

// Releasing the last client handle may stop pools or an embedded server:
// that happens off the interpreter lock.
void client_dealloc(PyObject* self) {
    auto* obj = reinterpret_cast<ClientObject*>(self);
    release_off_gil(std::make_shared<ClientHandles>(std::move(obj->value)));
    instance_dealloc<ClientHandles>(self);
}

PyType_Slot g_slots[] = {
    {Py_tp_doc, const_cast<char*>("A Kelto client: one Postgres pool, every primitive, driven on a shared async\n"
                                  "runtime. Construct with `await KeltoClient.init()`, which reads `kelto.toml`.")},
    {Py_tp_methods, g_methods},
    {Py_tp_dealloc, reinterpret_cast<void*>(&client_dealloc)},
    {Py_tp_new, reinterpret_cast<void*>(&refuse_new)},
    {0, nullptr}};

PyType_Spec g_spec = {"builtins.KeltoClient", static_cast<int>(sizeof(ClientObject)), 0, Py_TPFLAGS_DEFAULT,
                      g_slots};

}  // namespace

PyType_Spec& client_spec() { return g_spec; }

ClientHandles new_client_handles(std::shared_ptr<Kelto> kelto) {
    return ClientHandles{std::move(kelto), std::make_shared<LeaseTable>(),
                         std::make_shared<std::atomic<std::uint64_t>>(0)};
}

PyObject* make_client(ClientHandles handles) { return new_instance(ClassId::KeltoClient, std::move(handles)); }

}  // namespace kelto::py
