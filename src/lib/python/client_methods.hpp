// The methods of KeltoClient, one group per family of methods.
#pragma once

#include "lib/python/client.hpp"

namespace kelto::py {

// Lifecycle: init, init_from, maintain, backend_report, postgres_url.
KELTO_PY_METHOD(client_init);
KELTO_PY_METHOD(client_init_from);
KELTO_PY_METHOD(client_maintain);
KELTO_PY_METHOD(client_backend_report);
KELTO_PY_METHOD(client_postgres_url);

// Key-value.
KELTO_PY_METHOD(kv_set);
KELTO_PY_METHOD(kv_get);
KELTO_PY_METHOD(kv_set_bytes);
KELTO_PY_METHOD(kv_get_bytes);
KELTO_PY_METHOD(kv_mget);
KELTO_PY_METHOD(kv_incr);
KELTO_PY_METHOD(kv_delete);
KELTO_PY_METHOD(kv_exists);
KELTO_PY_METHOD(kv_scan);
KELTO_PY_METHOD(kv_expire);
KELTO_PY_METHOD(kv_compare_and_swap);
KELTO_PY_METHOD(kv_scan_page);

}  // namespace kelto::py
