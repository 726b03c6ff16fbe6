// The blob methods of KeltoClient: one entry each, every one running exactly
// one BlobStore operation in its task. The binding adds no blob rules: keys,
// limits, links and their failures all come from the store unchanged.
#include <chrono>
#include <cmath>

#include "blob/blob_store.hpp"
#include "lib/kelto.hpp"
#include "lib/python/blob_bodies.hpp"
#include "lib/python/exceptions.hpp"
#include "lib/python/method_table.hpp"
#include "lib/python/py_ref.hpp"
#include "lib/python/py_values.hpp"
#include "lib/python/records.hpp"
#include "lib/python/seconds.hpp"

namespace kelto::py {

namespace {

std::shared_ptr<BlobStore> blob(const ClientHandles& c) { return c.kelto->get<BlobStore>(); }

// --- argument converters only this family uses ---

bool expected(PyObject* obj, const char* type) {
    if (obj == Py_None) {
        PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%s'", type);
        return false;
    }
    PyRef name = PyRef::steal(PyType_GetName(Py_TYPE(obj)));
    if (!name) return false;
    PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of '%s'", name.get(), type);
    return false;
}

// Exactly a bytes object (or a subclass), copied once into the call's buffer:
// a bytearray or memoryview could change under the call, a str has no bytes.
struct Body {
    using type = Bytes;
    static bool from(PyObject* o, type& out) {
        if (!PyBytes_Check(o)) return expected(o, "bytes");
        char* data = nullptr;
        Py_ssize_t size = 0;
        if (PyBytes_AsStringAndSize(o, &data, &size) < 0) return false;
        out.assign(data, static_cast<std::size_t>(size));
        return true;
    }
};

// An int (or an object with an integer index) within 0..2^64-1.
struct U64 {
    using type = std::uint64_t;
    static bool from(PyObject* o, type& out) {
        PyRef index = PyRef::steal(PyNumber_Index(o));
        if (!index) return false;
        const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
        if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
            PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
            return false;
        }
        out = v;
        return true;
    }
};

// None, or a dict (or a subclass) whose keys and values are all str. The
// entries are copied at call time; a partial copy is dropped with the error.
struct OptionalMeta {
    using type = Meta;
    static bool from(PyObject* o, type& out) {
        out.clear();
        if (o == Py_None) return true;
        if (!PyDict_Check(o)) return expected(o, "dict");
        PyObject *k = nullptr, *v = nullptr;
        Py_ssize_t pos = 0;
        while (PyDict_Next(o, &pos, &k, &v)) {
            std::string key, value;
            if (!to_text(k, key) || !to_text(v, value)) {
                out.clear();
                return false;
            }
            out.insert_or_assign(std::move(key), std::move(value));
        }
        return true;
    }
};

// --- the road of a put (a get's is in blob_bodies.cpp) ---

// Bodies up to this size are hashed (the entity tag) inline on the caller's
// loop thread when the store completes inline: tens of microseconds. A
// larger one (up to 50 MiB, some 30 ms of hashing) would stall the loop, so
// it is hashed on the runtime instead.
constexpr std::size_t kInlineBodyBytes = 64 * 1024;

CallRoad<Unit> put_road(const std::shared_ptr<BlobStore>& store, std::string key, Bytes data, PutOptions options) {
    const bool small = data.size() <= kInlineBodyBytes;
    return on(store, store->put(std::move(key), std::move(data), std::move(options)), small);
}

// --- operations that convert before the store call ---

asio::awaitable<Result<std::string>> presign_upload_op(std::shared_ptr<BlobStore> store, std::string key,
                                                       double expires_seconds, std::uint64_t max_bytes) {
    auto expires = seconds_to_duration("expires_seconds", expires_seconds);
    if (!expires) co_return std::move(expires).error();
    co_return co_await store->presign_upload(std::move(key), *expires, max_bytes);
}

asio::awaitable<Result<std::string>> presign_download_op(std::shared_ptr<BlobStore> store, std::string key,
                                                         double expires_seconds) {
    auto expires = seconds_to_duration("expires_seconds", expires_seconds);
    if (!expires) co_return std::move(expires).error();
    co_return co_await store->presign_download(std::move(key), *expires);
}

asio::awaitable<Result<std::optional<std::string>>> content_type_op(std::shared_ptr<BlobStore> store,
                                                                    std::string key) {
    auto info = co_await store->head(std::move(key));
    if (!info) co_return std::move(info).error();
    if (!*info) co_return std::optional<std::string>{};
    co_return std::optional<std::string>(std::move((*info)->content_type));
}

// --- results (under the interpreter lock, on the completion path) ---

BlobInfoRecord info_record(BlobInfo info) {
    BlobInfoRecord r{std::move(info.key), info.size, std::move(info.content_type), std::move(info.etag),
                     epoch_ms(info.last_modified), {}};
    r.metadata.reserve(info.metadata.size());
    for (auto& entry : info.metadata) r.metadata.emplace_back(entry.first, std::move(entry.second));
    return r;
}

PyObject* head_to_py(std::optional<BlobInfo> info) {
    if (!info) Py_RETURN_NONE;
    return make_record(info_record(std::move(*info)));
}

PyObject* page_to_py(BlobListPage page) {
    BlobListPageRecord r;
    r.items.reserve(page.items.size());
    for (auto& info : page.items) r.items.push_back(info_record(std::move(info)));
    r.cursor = std::move(page.cursor);
    return make_record(std::move(r));
}

constexpr std::uint32_t kDefaultListLimit = 100;

const auto kBlobMethods = std::tuple{
    method("blob_put", params(required<Text>("key"), required<Body>("data"), optional<OptionalText>("content_type")),
           [](const ClientHandles& c, std::string key, Bytes data, std::optional<std::string> content_type) {
               return put_road(blob(c), std::move(key), std::move(data), PutOptions{std::move(content_type), {}});
           },
           &result::unit, "Store an object from raw `bytes` (binary-safe; no base64 needed)."),
    method("blob_get", params(required<Text>("key")),
           [](const ClientHandles& c, std::string key) { return get_road(blob(c), std::move(key)); }, &body_to_py,
           "Fetch an object as raw `bytes`, or `None`."),
    method("blob_presign_download", params(required<Text>("key"), required<Seconds>("expires_seconds")),
           [](const ClientHandles& c, std::string key, double expires) {
               auto store = blob(c);
               return on(store, presign_download_op(store, std::move(key), expires));
           },
           &result::text),
    method("blob_presign_upload",
           params(required<Text>("key"), required<Seconds>("expires_seconds"), required<U64>("max_bytes")),
           [](const ClientHandles& c, std::string key, double expires, std::uint64_t max_bytes) {
               auto store = blob(c);
               return on(store, presign_upload_op(store, std::move(key), expires, max_bytes));
           },
           &result::text),
    method("blob_content_type", params(required<Text>("key")),
           [](const ClientHandles& c, std::string key) {
               auto store = blob(c);
               return on(store, content_type_op(store, std::move(key)));
           },
           &result::optional_text),
    method("blob_delete", params(required<Text>("key")),
           [](const ClientHandles& c, std::string key) { return on(blob(c), &BlobStore::del, std::move(key)); },
           &result::boolean),
    method("blob_verify_presign",
           params(required<Text>("method"), required<Text>("key"), required<I64>("expires_epoch"),
                  required<U64>("max_bytes"), required<Text>("sig")),
           [](const ClientHandles& c, std::string method, std::string key, std::int64_t expires_epoch,
              std::uint64_t max_bytes, std::string sig) {
               return on(blob(c), &BlobStore::verify_presign, std::move(method), std::move(key), expires_epoch,
                         max_bytes, std::move(sig));
           },
           &result::boolean,
           "Verify a presigned URL's query params against the signing secret. Returns\n"
           "`True` only if the signature matches and the URL has not expired."),
    method("blob_head", params(required<Text>("key")),
           [](const ClientHandles& c, std::string key) { return on(blob(c), &BlobStore::head, std::move(key)); },
           &head_to_py,
           "Full object metadata (size, content type, etag, last-modified, user metadata),\n"
           "or `None` if the object does not exist."),
    method("blob_list",
           params(required<Text>("prefix"), optional<OptionalText>("cursor"),
                  defaulted<U32>("limit", kDefaultListLimit, "100")),
           [](const ClientHandles& c, std::string prefix, std::optional<std::string> cursor, std::uint32_t limit) {
               // A listing walks the store, however large: the runtime road.
               return blob(c)->list(std::move(prefix), std::move(cursor), limit);
           },
           &page_to_py,
           "List up to `limit` objects under `prefix` in lexicographic key order, with cursor\n"
           "pagination. Returns a `BlobListPage` (`items` plus a next-page `cursor`)."),
    method("blob_put_object",
           params(required<Text>("key"), required<Body>("data"), optional<OptionalText>("content_type"),
                  optional<OptionalMeta>("metadata")),
           [](const ClientHandles& c, std::string key, Bytes data, std::optional<std::string> content_type,
              Meta metadata) {
               return put_road(blob(c), std::move(key), std::move(data),
                               PutOptions{std::move(content_type), std::move(metadata)});
           },
           &result::unit, "Store an object from raw `bytes` with optional content type and user metadata."),
};

}  // namespace

std::span<const PyMethodDef> blob_methods() { return method_defs<kBlobMethods>(); }

}  // namespace kelto::py
