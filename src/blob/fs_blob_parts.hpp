// What the parts of the filesystem blob store (fs_blob*.cpp) share; not for
// use elsewhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "blob/blob_rows.hpp"
#include "blob/fs_errors.hpp"
#include "obs/observe.hpp"

namespace kelto::fs_blob_parts {

inline constexpr obs::Observer kObserver("keltolib::blob::fs", Primitive::Blob);

// Bodies up to this size are read on the runtime worker when the kernel can
// serve them from its caches without waiting (fs_files::read_cached_object_file):
// a copy of this size costs less than the two thread hops of the blocking road.
inline constexpr std::size_t kCachedReadLimit = 256 << 10;
// And up to this size while the get is the process's only call in flight:
// the worker's copy (some 0.2 ms a MiB) then delays no one, where the hop
// to the blocking pool and back would delay the get.
inline constexpr std::size_t kAloneCachedReadLimit = 2 << 20;

inline const BlobRowTable& rows_table() { return BlobRowTable::file_bodies(); }

// What a get learns from a key's row: the file naming the body and the
// body's length as recorded, which the file must have.
struct FileRef {
    std::string data_ref;
    std::uint64_t size = 0;

    // From the get batcher's `value`: the recorded size as eight bytes, most
    // significant first (int8send), then the reference. A negative size
    // counts as 0, as head reports it. Fails: Backend "database error" for a
    // value too short to hold the size.
    static Result<FileRef> parse(std::string value) {
        if (value.size() < 8) return Error::backend("database error");
        std::uint64_t bits = 0;
        for (int i = 0; i < 8; ++i) bits = (bits << 8) | static_cast<unsigned char>(value[static_cast<std::size_t>(i)]);
        const auto recorded = static_cast<std::int64_t>(bits);
        value.erase(0, 8);
        return FileRef{std::move(value), recorded < 0 ? 0 : static_cast<std::uint64_t>(recorded)};
    }
};

// A blocking-pool task whose body may throw (allocation): the exception
// becomes the error `on_throw` makes instead of escaping into the pool thread.
template <class R, class F>
struct Guarded {
    F body;
    Error (*on_throw)();
    R operator()() noexcept {
        try {
            return body();
        } catch (...) {
            return on_throw();
        }
    }
};

template <class R, class F>
Guarded<R, F> guarded(F body, Error (*on_throw)() = &blob_fs_task_failed) {
    return Guarded<R, F>{std::move(body), on_throw};
}

}  // namespace kelto::fs_blob_parts
