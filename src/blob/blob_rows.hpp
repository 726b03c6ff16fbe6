// Reading blob attributes back from a row of kelto_blobs or kelto_fs_blobs.
// Pure functions over an immutable row; callable from any thread.
#pragma once

#include "blob/blob_store.hpp"
#include "pg/db_result.hpp"
#include "pg/rows.hpp"

namespace kelto {

// size, content_type, etag, metadata and last_modified, read by column name;
// the key is left empty for the caller. A negative size reads as 0. Fails with
// the reader's DbFailure (missing column, wrong type, metadata that is not a
// JSON object of strings).
pg::DbResult<BlobInfo> read_blob_info(const pg::Row& row);

}  // namespace kelto
