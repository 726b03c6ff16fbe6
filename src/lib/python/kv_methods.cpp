// The key-value methods of KeltoClient. Each converts its arguments at the
// call and runs exactly one KvStore operation in its task.
#include "kv/kv_store.hpp"
#include "lib/kelto.hpp"
#include "lib/python/args.hpp"
#include "lib/python/bridge.hpp"
#include "lib/python/client_methods.hpp"
#include "lib/python/py_values.hpp"
#include "lib/python/records.hpp"
#include "lib/python/seconds.hpp"

namespace kelto::py {
namespace {

constexpr std::uint32_t kDefaultPageLimit = 100;

std::shared_ptr<Kelto> kelto_of(PyObject* self) {
    auto* obj = reinterpret_cast<ClientObject*>(self);
    SharedBorrow borrow(obj);
    return obj->value.kelto;
}

// Starts a kv operation. The call keeps its own client handle (and so the
// store the operation runs on) until the outcome is delivered.
template <class T, class Convert>
PyObject* spawn_kv(std::shared_ptr<Kelto> kelto, asio::awaitable<Result<T>> op, Convert convert) {
    return spawn_awaitable(std::move(op), convert, std::move(kelto));
}

// --- operations (run on the runtime) ---

asio::awaitable<Result<bool>> set_op(std::shared_ptr<Kelto> k, std::string key, Bytes value,
                                     std::optional<double> ttl_seconds, KvSetMode mode) {
    std::optional<Duration> ttl;
    if (ttl_seconds) {
        auto d = seconds_to_duration("ttl_seconds", *ttl_seconds);
        if (!d) co_return std::move(d).error();
        ttl = *d;
    }
    co_return co_await k->kv()->set(std::move(key), std::move(value), ttl, mode);
}

asio::awaitable<Result<bool>> expire_op(std::shared_ptr<Kelto> k, std::string key, double ttl_seconds) {
    auto ttl = seconds_to_duration("ttl_seconds", ttl_seconds);
    if (!ttl) co_return std::move(ttl).error();
    co_return co_await k->kv()->expire(std::move(key), *ttl);
}

// --- results (under the interpreter lock, on the completion path) ---

PyObject* bool_to_py(bool v) { return to_py(v); }
PyObject* int_to_py(std::int64_t v) { return to_py(v); }
PyObject* text_to_py(std::optional<Bytes> v) {
    if (!v) Py_RETURN_NONE;
    return to_py_str(*v);  // lossy: invalid UTF-8 becomes U+FFFD
}
PyObject* bytes_to_py(std::optional<Bytes> v) {
    if (!v) Py_RETURN_NONE;
    return to_py_bytes(*v);
}
PyObject* texts_to_py(std::vector<std::optional<Bytes>> values) {
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < values.size(); ++i) {
        PyObject* item = text_to_py(std::move(values[i]));
        if (item == nullptr) return nullptr;
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
}
PyObject* keys_to_py(ScanPage page) { return to_py(page.keys); }
PyObject* page_to_py(ScanPage page) {
    return make_record(ScanPageRecord{std::move(page.keys), std::move(page.cursor)});
}

// The mode: if_exists wins over if_not_exists; False and None mean unset.
KvSetMode set_mode(std::optional<bool> if_not_exists, std::optional<bool> if_exists) {
    if (if_exists.value_or(false)) return KvSetMode::IfExists;
    if (if_not_exists.value_or(false)) return KvSetMode::IfNotExists;
    return KvSetMode::Upsert;
}

}  // namespace

KELTO_PY_METHOD(kv_set) {
    static const Signature sig{"KeltoClient.kv_set()", {"key", "value", "ttl_seconds", "if_not_exists", "if_exists"}, 2};
    BoundArgs a;
    std::string key, value;
    std::optional<double> ttl;
    std::optional<bool> if_not_exists, if_exists;
    if (!bind_arguments(sig, args, nargs, kwnames, a) || !convert(to_text, a[0], key, "key") ||
        !convert(to_text, a[1], value, "value") || !convert(to_optional_seconds, a[2], ttl, "ttl_seconds") ||
        !convert(to_optional_flag, a[3], if_not_exists, "if_not_exists") ||
        !convert(to_optional_flag, a[4], if_exists, "if_exists"))
        return nullptr;
    auto k = kelto_of(self);
    return spawn_kv(k,
        set_op(k, std::move(key), std::move(value), ttl, set_mode(if_not_exists, if_exists)),
        &bool_to_py);
}

KELTO_PY_METHOD(kv_get) {
    static const Signature sig{"KeltoClient.kv_get()", {"key"}, 1};
    BoundArgs a;
    std::string key;
    if (!bind_arguments(sig, args, nargs, kwnames, a) || !convert(to_text, a[0], key, "key")) return nullptr;
    auto k = kelto_of(self);
    return spawn_kv(k, k->kv()->get(std::move(key)), &text_to_py);
}

KELTO_PY_METHOD(kv_set_bytes) {
    static const Signature sig{"KeltoClient.kv_set_bytes()", {"key", "value", "ttl_seconds", "if_not_exists"}, 2};
    BoundArgs a;
    std::string key;
    Bytes value;
    std::optional<double> ttl;
    std::optional<bool> if_not_exists;
    if (!bind_arguments(sig, args, nargs, kwnames, a) || !convert(to_text, a[0], key, "key") ||
        !convert(to_byte_string, a[1], value, "value") || !convert(to_optional_seconds, a[2], ttl, "ttl_seconds") ||
        !convert(to_optional_flag, a[3], if_not_exists, "if_not_exists"))
        return nullptr;
    auto k = kelto_of(self);
    return spawn_kv(k,
        set_op(k, std::move(key), std::move(value), ttl, set_mode(if_not_exists, std::nullopt)),
        &bool_to_py);
}

KELTO_PY_METHOD(kv_get_bytes) {
    static const Signature sig{"KeltoClient.kv_get_bytes()", {"key"}, 1};
    BoundArgs a;
    std::string key;
    if (!bind_arguments(sig, args, nargs, kwnames, a) || !convert(to_text, a[0], key, "key")) return nullptr;
    auto k = kelto_of(self);
    return spawn_kv(k, k->kv()->get(std::move(key)), &bytes_to_py);
}

KELTO_PY_METHOD(kv_mget) {
    static const Signature sig{"KeltoClient.kv_mget()", {"keys"}, 1};
    BoundArgs a;
    std::vector<std::string> keys;
    if (!bind_arguments(sig, args, nargs, kwnames, a) || !convert(to_text_list, a[0], keys, "keys")) return nullptr;
    auto k = kelto_of(self);
    return spawn_kv(k, k->kv()->mget(std::move(keys)), &texts_to_py);
}

KELTO_PY_METHOD(kv_incr) {
    static const Signature sig{"KeltoClient.kv_incr()", {"key", "by"}, 2};
    BoundArgs a;
    std::string key;
    std::int64_t by = 0;
    if (!bind_arguments(sig, args, nargs, kwnames, a) || !convert(to_text, a[0], key, "key") ||
        !convert(to_i64, a[1], by, "by"))
        return nullptr;
    auto k = kelto_of(self);
    return spawn_kv(k, k->kv()->incr(std::move(key), by), &int_to_py);
}

KELTO_PY_METHOD(kv_delete) {
    static const Signature sig{"KeltoClient.kv_delete()", {"key"}, 1};
    BoundArgs a;
    std::string key;
    if (!bind_arguments(sig, args, nargs, kwnames, a) || !convert(to_text, a[0], key, "key")) return nullptr;
    auto k = kelto_of(self);
    return spawn_kv(k, k->kv()->del(std::move(key)), &bool_to_py);
}

KELTO_PY_METHOD(kv_exists) {
    static const Signature sig{"KeltoClient.kv_exists()", {"key"}, 1};
    BoundArgs a;
    std::string key;
    if (!bind_arguments(sig, args, nargs, kwnames, a) || !convert(to_text, a[0], key, "key")) return nullptr;
    auto k = kelto_of(self);
    return spawn_kv(k, k->kv()->exists(std::move(key)), &bool_to_py);
}

KELTO_PY_METHOD(kv_scan) {
    static const Signature sig{"KeltoClient.kv_scan()", {"prefix", "limit"}, 2};
    BoundArgs a;
    std::string prefix;
    std::uint32_t limit = 0;
    if (!bind_arguments(sig, args, nargs, kwnames, a) || !convert(to_text, a[0], prefix, "prefix") ||
        !convert(to_u32, a[1], limit, "limit"))
        return nullptr;
    auto k = kelto_of(self);
    return spawn_kv(k, k->kv()->scan(std::move(prefix), std::nullopt, limit), &keys_to_py);
}

KELTO_PY_METHOD(kv_expire) {
    static const Signature sig{"KeltoClient.kv_expire()", {"key", "ttl_seconds"}, 2};
    BoundArgs a;
    std::string key;
    double ttl = 0;
    if (!bind_arguments(sig, args, nargs, kwnames, a) || !convert(to_text, a[0], key, "key") ||
        !convert(to_seconds, a[1], ttl, "ttl_seconds"))
        return nullptr;
    auto k = kelto_of(self);
    return spawn_kv(k, expire_op(k, std::move(key), ttl), &bool_to_py);
}

KELTO_PY_METHOD(kv_compare_and_swap) {
    static const Signature sig{"KeltoClient.kv_compare_and_swap()", {"key", "old", "new_value"}, 3};
    BoundArgs a;
    std::string key, new_value;
    std::optional<std::string> old_value;
    if (!bind_arguments(sig, args, nargs, kwnames, a) || !convert(to_text, a[0], key, "key") ||
        !convert(to_optional_text, a[1], old_value, "old") || !convert(to_text, a[2], new_value, "new_value"))
        return nullptr;
    auto k = kelto_of(self);
    return spawn_kv(k, k->kv()->cas(std::move(key), std::move(old_value), std::move(new_value)),
                           &bool_to_py);
}

KELTO_PY_METHOD(kv_scan_page) {
    static const Signature sig{"KeltoClient.kv_scan_page()", {"prefix", "cursor", "limit"}, 1};
    BoundArgs a;
    std::string prefix;
    std::optional<std::string> cursor;
    std::uint32_t limit = kDefaultPageLimit;
    if (!bind_arguments(sig, args, nargs, kwnames, a) || !convert(to_text, a[0], prefix, "prefix") ||
        !convert(to_optional_text, a[1], cursor, "cursor") ||
        (a[2] != nullptr && !convert(to_u32, a[2], limit, "limit")))
        return nullptr;
    auto k = kelto_of(self);
    return spawn_kv(k, k->kv()->scan(std::move(prefix), std::move(cursor), limit), &page_to_py);
}

}  // namespace kelto::py
