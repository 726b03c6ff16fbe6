// The key-value methods of KeltoClient: one entry each, every one running
// exactly one KvStore operation in its task.
//
// To add a method: one entry in kKvMethods (name, parameters, operation,
// result converter, docstring), and its name in client.cpp's class order if
// it is new to the class. An operation that needs more than a store call
// (a conversion that can fail on the runtime) is a named coroutine beside it.
#include "kv/kv_store.hpp"
#include "lib/kelto.hpp"
#include "lib/python/method_table.hpp"
#include "lib/python/py_values.hpp"
#include "lib/python/records.hpp"
#include "lib/python/seconds.hpp"

namespace kelto::py {
namespace {

std::shared_ptr<KvStore> kv(const ClientHandles& c) { return c.kelto->get<KvStore>(); }

// Gets that cannot run inline are handed to the store, which answers those
// that wait for a read under way without a runtime thread of the call's own.
CallRoad<std::optional<Bytes>> kv_get_road(std::shared_ptr<KvStore> store, std::string key) {
    if (store->completes_inline()) return on(store, store->get(std::move(key)));
    return CallRoad<std::optional<Bytes>>::handed_to(
        [store = std::move(store), key = std::move(key)](SinkPtr<std::optional<Bytes>> sink) mutable {
            return store->get_then(std::move(key), std::move(sink));
        });
}

// The mode: if_exists wins over if_not_exists; False and None mean unset.
KvSetMode set_mode(std::optional<bool> if_not_exists, std::optional<bool> if_exists) {
    if (if_exists.value_or(false)) return KvSetMode::IfExists;
    if (if_not_exists.value_or(false)) return KvSetMode::IfNotExists;
    return KvSetMode::Upsert;
}

// --- operations that convert on the runtime before the store call ---

asio::awaitable<Result<bool>> set_op(std::shared_ptr<KvStore> store, std::string key, Bytes value,
                                     std::optional<double> ttl_seconds, KvSetMode mode) {
    std::optional<Duration> ttl;
    if (ttl_seconds) {
        auto d = seconds_to_duration("ttl_seconds", *ttl_seconds);
        if (!d) co_return std::move(d).error();
        ttl = *d;
    }
    co_return co_await store->set(std::move(key), std::move(value), ttl, mode);
}

asio::awaitable<Result<bool>> expire_op(std::shared_ptr<KvStore> store, std::string key, double ttl_seconds) {
    auto ttl = seconds_to_duration("ttl_seconds", ttl_seconds);
    if (!ttl) co_return std::move(ttl).error();
    co_return co_await store->expire(std::move(key), *ttl);
}

// --- results (under the interpreter lock, on the completion path) ---

PyObject* text_to_py(std::optional<Bytes> v) {
    if (!v) Py_RETURN_NONE;
    return to_py_str(*v);  // lossy: invalid UTF-8 becomes U+FFFD
}
PyObject* bytes_to_py(std::optional<Bytes> v) {
    if (!v) Py_RETURN_NONE;
    return to_py_bytes(*v);
}
PyObject* texts_to_py(std::vector<std::optional<Bytes>> values) { return to_py_list(values, &text_to_py); }
PyObject* keys_to_py(ScanPage page) { return to_py(page.keys); }
PyObject* scan_page_to_py(ScanPage page) {
    return make_record(ScanPageRecord{std::move(page.keys), std::move(page.cursor)});
}

constexpr std::uint32_t kDefaultPageLimit = 100;

const auto kKvMethods = std::tuple{
    method("kv_set",
           params(required<Text>("key"), required<Text>("value"), optional<OptionalSeconds>("ttl_seconds"),
                  optional<OptionalFlag>("if_not_exists"), optional<OptionalFlag>("if_exists")),
           [](const ClientHandles& c, std::string key, std::string value, std::optional<double> ttl,
              std::optional<bool> if_not_exists, std::optional<bool> if_exists) {
               auto store = kv(c);
               return on(store, set_op(store, std::move(key), std::move(value), ttl, set_mode(if_not_exists, if_exists)));
           },
           &result::boolean),
    method("kv_get", params(required<Text>("key")),
           [](const ClientHandles& c, std::string key) { return kv_get_road(kv(c), std::move(key)); },
           &text_to_py),
    method("kv_set_bytes",
           params(required<Text>("key"), required<ByteString>("value"), optional<OptionalSeconds>("ttl_seconds"),
                  optional<OptionalFlag>("if_not_exists")),
           [](const ClientHandles& c, std::string key, std::string value, std::optional<double> ttl,
              std::optional<bool> if_not_exists) {
               auto store = kv(c);
               return on(store, set_op(store, std::move(key), std::move(value), ttl, set_mode(if_not_exists, std::nullopt)));
           },
           &result::boolean,
           "`SET key` with raw value bytes (lossless, unlike `kv_set`). Returns whether\nthe write happened."),
    method("kv_get_bytes", params(required<Text>("key")),
           [](const ClientHandles& c, std::string key) { return kv_get_road(kv(c), std::move(key)); },
           &bytes_to_py,
           "`GET key` \u2192 the raw value bytes, or `None`. Lossless, unlike `kv_get`."),
    method("kv_mget", params(required<TextList>("keys")),
           [](const ClientHandles& c, std::vector<std::string> keys) {
               auto store = kv(c);
               return on(store, store->mget(std::move(keys)));
           },
           &texts_to_py,
           "`MGET keys` \u2192 a list with one slot per input key (the value as a string, or\n`None` if "
           "missing/expired), in input order. One round-trip."),
    method("kv_incr", params(required<Text>("key"), required<I64>("by")),
           [](const ClientHandles& c, std::string key, std::int64_t by) {
               auto store = kv(c);
               return on(store, store->incr(std::move(key), by));
           },
           &result::integer),
    method("kv_delete", params(required<Text>("key")),
           [](const ClientHandles& c, std::string key) {
               auto store = kv(c);
               return on(store, store->del(std::move(key)));
           },
           &result::boolean),
    method("kv_exists", params(required<Text>("key")),
           [](const ClientHandles& c, std::string key) {
               auto store = kv(c);
               return on(store, store->exists(std::move(key)));
           },
           &result::boolean),
    method("kv_scan", params(required<Text>("prefix"), required<U32>("limit")),
           // Scans walk the store, however large: the runtime road, never the loop's thread.
           [](const ClientHandles& c, std::string prefix, std::uint32_t limit) {
               return kv(c)->scan(std::move(prefix), std::nullopt, limit);
           },
           &keys_to_py, "`SCAN prefix*` (first page) \u2192 up to `limit` matching keys."),
    method("kv_expire", params(required<Text>("key"), required<Seconds>("ttl_seconds")),
           [](const ClientHandles& c, std::string key, double ttl) {
               auto store = kv(c);
               return on(store, expire_op(store, std::move(key), ttl));
           },
           &result::boolean, "`EXPIRE key ttl_seconds`. Sets/replaces the TTL on a live key; `False` if absent."),
    method("kv_compare_and_swap",
           params(required<Text>("key"), required<OptionalText>("old"), required<Text>("new_value")),
           [](const ClientHandles& c, std::string key, std::optional<std::string> old, std::string new_value) {
               auto store = kv(c);
               return on(store, store->cas(std::move(key), std::move(old), std::move(new_value)));
           },
           &result::boolean,
           "Atomic compare-and-swap (string values). Writes `new_value` iff the current value\n"
           "equals `old` (`old=None` means \"expected absent/expired\"). Returns success."),
    method("kv_scan_page",
           params(required<Text>("prefix"), optional<OptionalText>("cursor"),
                  defaulted<U32>("limit", kDefaultPageLimit, "100")),
           [](const ClientHandles& c, std::string prefix, std::optional<std::string> cursor, std::uint32_t limit) {
               return kv(c)->scan(std::move(prefix), std::move(cursor), limit);
           },
           &scan_page_to_py,
           "`SCAN prefix*` with cursor pagination. Returns a `ScanPage` (`keys` plus a\n"
           "next-page `cursor`); pass `cursor` back for the next page (`None` when done)."),
};

}  // namespace

std::span<const PyMethodDef> kv_methods() { return method_defs<kKvMethods>(); }

}  // namespace kelto::py
