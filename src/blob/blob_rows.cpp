#include "blob/blob_rows.hpp"

#include <algorithm>

namespace kelto {

pg::DbResult<BlobInfo> read_blob_info(const pg::Row& row) {
    BlobInfo info;
    auto size = pg::row_get_size(row);
    if (!size) return std::move(size).error();
    info.size = static_cast<std::uint64_t>(std::max<std::int64_t>(*size, 0));
    auto content_type = pg::row_get_text(row, "content_type");
    if (!content_type) return std::move(content_type).error();
    info.content_type = std::move(*content_type);
    auto etag = pg::row_get_text(row, "etag");
    if (!etag) return std::move(etag).error();
    info.etag = std::move(*etag);
    auto metadata = pg::row_get_metadata(row);
    if (!metadata) return std::move(metadata).error();
    info.metadata = std::move(*metadata);
    auto last_modified = pg::row_get_timestamp(row, "last_modified");
    if (!last_modified) return std::move(last_modified).error();
    info.last_modified = std::chrono::time_point_cast<std::chrono::system_clock::duration>(*last_modified);
    return info;
}

}  // namespace kelto
