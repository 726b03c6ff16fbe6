// init, init_from, maintain, backend_report and postgres_url.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "config/config.hpp"
#include "lib/kelto.hpp"
#include "lib/python/args.hpp"
#include "lib/python/bridge.hpp"
#include "lib/python/client_methods.hpp"
#include "lib/python/py_cache.hpp"
#include "lib/python/py_values.hpp"
#include "lib/python/records.hpp"

namespace kelto::py {
namespace {

Error read_failure(const std::string& path, int err) {
    char buffer[256];
    const char* text = strerror_r(err, buffer, sizeof buffer);
    return Error::config("could not read config file " + path + ": " + text);
}

// The whole file, with a plain blocking read.
Result<std::string> read_config_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return read_failure(path, errno);
    std::string bytes;
    char chunk[16384];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return read_failure(path, err);
        }
        bytes.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return bytes;
}

asio::awaitable<Result<ClientHandles>> init_op(std::string path) {
    auto text = read_config_file(path);
    if (!text) co_return std::move(text).error();
    auto config = Config::from_toml(*text);
    if (!config) co_return std::move(config).error();
    auto kelto = co_await Kelto::from_config(std::move(*config));
    if (!kelto) co_return std::move(kelto).error();
    co_return new_client_handles(std::move(*kelto));
}

PyObject* client_to_py(ClientHandles handles) { return make_client(std::move(handles)); }

asio::awaitable<Result<Unit>> maintain_op(std::shared_ptr<Kelto> kelto) { co_return co_await kelto->maintain(); }

PyObject* unit_to_py(Unit) { return PyTuple_New(0); }

}  // namespace

KELTO_PY_METHOD(client_init) {
    static const Signature sig{"KeltoClient.init()", {}, 0};
    BoundArgs a;
    if (!bind_arguments(sig, args, nargs, kwnames, a)) return nullptr;
    (void)self;
    return spawn_awaitable(init_op("kelto.toml"), &client_to_py);
}

KELTO_PY_METHOD(client_init_from) {
    static const Signature sig{"KeltoClient.init_from()", {"path"}, 1};
    BoundArgs a;
    std::string path;
    if (!bind_arguments(sig, args, nargs, kwnames, a) || !convert(to_text, a[0], path, "path")) return nullptr;
    (void)self;
    return spawn_awaitable(init_op(std::move(path)), &client_to_py);
}

KELTO_PY_METHOD(client_maintain) {
    static const Signature sig{"KeltoClient.maintain()", {}, 0};
    BoundArgs a;
    if (!bind_arguments(sig, args, nargs, kwnames, a)) return nullptr;
    auto* obj = reinterpret_cast<ClientObject*>(self);
    SharedBorrow borrow(obj);
    return spawn_awaitable(maintain_op(obj->value.kelto), &unit_to_py, obj->value.kelto);
}

KELTO_PY_METHOD(client_backend_report) {
    static const Signature sig{"KeltoClient.backend_report()", {}, 0};
    BoundArgs a;
    if (!bind_arguments(sig, args, nargs, kwnames, a)) return nullptr;
    auto* obj = reinterpret_cast<ClientObject*>(self);
    SharedBorrow borrow(obj);
    const auto& backends = obj->value.kelto->backends();
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(backends.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < backends.size(); ++i) {
        const Backend& b = *backends[i];
        BackendInfoRecord rec{std::string(primitive_name(b.primitive())), std::string(b.provider()), b.durable(),
                              std::string(b.caveats())};
        PyObject* item = make_record(std::move(rec));
        if (item == nullptr) return nullptr;
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
}

KELTO_PY_METHOD(client_postgres_url) {
    static const Signature sig{"KeltoClient.postgres_url()", {}, 0};
    BoundArgs a;
    if (!bind_arguments(sig, args, nargs, kwnames, a)) return nullptr;
    auto* obj = reinterpret_cast<ClientObject*>(self);
    SharedBorrow borrow(obj);
    return to_py_str(obj->value.kelto->postgres_url());
}

}  // namespace kelto::py
