// Transitional: stands in for the methods that need the assembled client
// until it is available in this tree.
#if !__has_include("lib/kelto.cpp")
#include "lib/python/client_methods.hpp"
#include "lib/python/exceptions.hpp"

namespace kelto::py {
#define KELTO_PENDING(name) \
    KELTO_PY_METHOD(name) { (void)self; (void)args; (void)nargs; (void)kwnames; return raise_binding_fault("not built yet"); }
KELTO_PENDING(client_init)
KELTO_PENDING(client_init_from)
KELTO_PENDING(client_maintain)
KELTO_PENDING(client_backend_report)
KELTO_PENDING(client_postgres_url)
KELTO_PENDING(kv_set)
KELTO_PENDING(kv_get)
KELTO_PENDING(kv_set_bytes)
KELTO_PENDING(kv_get_bytes)
KELTO_PENDING(kv_mget)
KELTO_PENDING(kv_incr)
KELTO_PENDING(kv_delete)
KELTO_PENDING(kv_exists)
KELTO_PENDING(kv_scan)
KELTO_PENDING(kv_expire)
KELTO_PENDING(kv_compare_and_swap)
KELTO_PENDING(kv_scan_page)
}  // namespace kelto::py
#endif
