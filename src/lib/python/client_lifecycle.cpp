// The client-wide methods: init, init_from, maintain, backend_report and
// postgres_url (one entry each; see method_table.hpp).
#include "config/config.hpp"
#include "lib/kelto.hpp"
#include "lib/python/method_table.hpp"
#include "lib/python/py_values.hpp"
#include "lib/python/records.hpp"
#include "runtime/runtime.hpp"

namespace kelto::py {
namespace {

// Reading the file blocks, so it happens on the blocking pool, never on a
// runtime worker. Not a coroutine: g++ 12 destroys a lambda temporary inside
// a co_await expression twice.
asio::awaitable<Result<Config>> read_config(std::string path) {
    // The path is moved into the lambda, so the blocking job does not depend on the caller's
    // frame.
    return Runtime::shared().run_blocking([path = std::move(path)] { return Config::from_path(path); });
}

// The config is read first and the client built second. The first error returns straight away, and
// on success the new client is wrapped in a NewClient that closes it if it is never handed over.
asio::awaitable<Result<NewClient>> init_op(std::string path) {
    auto config = co_await read_config(std::move(path));
    if (!config) co_return std::move(config).error();
    auto kelto = co_await Kelto::from_config(std::move(*config));
    if (!kelto) co_return std::move(kelto).error();
    co_return NewClient(new_client_handles(std::move(*kelto)));
}

// The shared pointer is taken by value, so Kelto stays alive for as long as the coroutine frame
// runs.
asio::awaitable<Result<Unit>> maintain_op(std::shared_ptr<Kelto> kelto) { co_return co_await kelto->maintain(); }

// Unless the object is made, `client` closes the client when it goes.
PyObject* client_to_py(NewClient client) {
    // make_client receives a copy of the handles. If it succeeds, handed_over empties `client`. If
    // it fails, `client` closes the client in the background when this function returns.
    PyObject* object = make_client(client.handles());
    if (object != nullptr) client.handed_over();
    return object;
}
PyObject* report_to_py(std::vector<BackendInfo> rows) {
    // The text fields are moved out of each row and the durable flag is copied, so the rows are
    // emptied as they convert.
    return to_py_list(rows, [](BackendInfo& row) {
        return make_record(BackendInfoRecord{std::move(row.primitive), std::move(row.provider), row.durable,
                                             std::move(row.caveats)});
    });
}

// init passes a relative path, which is resolved against the current directory when the file is
// read. The static methods take no handles. postgres_url returns a reference to the client's
// string, and result::text converts it.
const auto kLifecycleMethods = std::tuple{
    static_method("init", params(), [] { return init_op("kelto.toml"); }, &client_to_py,
                  "Read `kelto.toml` from the current directory and build the client from it.\n"
                  "The file is the single source of configuration; its string values may reference the\n"
                  "environment as `${VAR}` / `${VAR:-default}`. The system database is migrated at\n"
                  "start-up. `await` it."),
    static_method("init_from", params(required<Text>("path")),
                  [](std::string path) { return init_op(std::move(path)); }, &client_to_py,
                  "Like `init`, but reads the `kelto.toml` at `path` instead of the one in the current\n"
                  "directory. `await` it."),
    method("maintain", params(), [](const ClientHandles& c) { return maintain_op(c.kelto); }, &result::unit,
           "Run periodic housekeeping once: sweep expired kv keys, settled or dead queue jobs,\n"
           "stale ratelimit buckets and expired sessions. Call it on an interval alongside\n"
           "`run_scheduler_once`."),
    method("postgres_url", params(), [](const ClientHandles& c) -> const std::string& { return c.kelto->postgres_url(); },
           &result::text,
           "The resolved connection string of Kelto's system database \u2014 the configured\n"
           "`[postgres] url`, or the DSN an embedded server minted at init. Contains\n"
           "credentials; use it to point the app's own tables/pool at the same database\n"
           "(the only way to reach an embedded server from outside Kelto)."),
    method("backend_report", params(), [](const ClientHandles& c) { return c.kelto->backend_report(); },
           &report_to_py, "A backend report: which provider powers each primitive (for health pages/logs)."),
};

}  // namespace

// The definitions are made from the kLifecycleMethods tuple. joined_methods then orders them into
// the class table.
std::span<const PyMethodDef> lifecycle_methods() { return method_defs<kLifecycleMethods>(); }

}  // namespace kelto::py
