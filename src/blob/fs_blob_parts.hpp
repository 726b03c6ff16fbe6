// What the parts of the filesystem blob store (fs_blob*.cpp) share; not for
// use elsewhere.
#pragma once

#include <cstddef>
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
