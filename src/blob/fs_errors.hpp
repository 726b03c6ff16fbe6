// The errors of the filesystem blob store's file work.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>

#include "common/error.hpp"

namespace kelto {

// Backend "blob filesystem error", not retryable; the I/O error and what was
// being done (never shown to users) are kept as its source.
Error blob_fs_error(std::error_code ec, std::string doing);

// A body file whose length is not the one its row records (changed behind the
// store): blob_fs_error whose source names the file and both lengths.
Error blob_file_size_mismatch(std::string path, std::uint64_t file_size, std::uint64_t row_size);

// A file task that ended abnormally (threw, or could not run): blob_fs_error
// whose source reads "background task failed".
Error blob_fs_task_failed();

// The touch task of a put that ended abnormally: Backend "blob filesystem task
// join error", retryable.
Error blob_fs_touch_task_failed();

}  // namespace kelto
