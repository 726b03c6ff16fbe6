/*
 * Builds the SQL for one of two blob tables, kelto_blobs with inline bytea bodies or
 * kelto_fs_blobs with a data_ref text column, once per table in a function-local static, then runs
 * each operation as a single pool query. Driver failures come back through map_db_error. read_row
 * and read_blob_info turn a result row into BlobRow and BlobInfo, reading columns by name. The
 * file_refs_ flag decides whether data_ref is selected, returned on delete and read back.
 */
#include "blob/blob_rows.hpp"

#include <algorithm>

#include "common/db_error.hpp"
#include "pg/pool.hpp"

namespace kelto {

pg::DbResult<BlobInfo> read_blob_info(const pg::Row& row) {
    BlobInfo info;
    auto size = pg::row_get_size(row);
    if (!size) return std::move(size).error();
    // A negative stored size is clamped to 0 before the unsigned cast; for example, -5 becomes 0
    // instead of wrapping to a huge value.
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
    // The driver's timestamp is cast to system_clock's duration so it fits BlobInfo's time point.
    info.last_modified = std::chrono::time_point_cast<std::chrono::system_clock::duration>(*last_modified);
    return info;
}

namespace {

constexpr std::string_view kRefColumn = "data_ref";
constexpr std::string_view kAttributeColumns = "content_type, etag, size, metadata, last_modified";

std::string join(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (auto part : parts) out.append(part);
    return out;
}

}  // namespace

const BlobRowTable& BlobRowTable::inline_bodies() {
    // A function-local static is initialized once, even when first reached from several threads at
    // the same time.
    static const BlobRowTable table("kelto_blobs", "data", false);
    return table;
}

const BlobRowTable& BlobRowTable::file_bodies() {
    static const BlobRowTable table("kelto_fs_blobs", kRefColumn, true);
    return table;
}

// upsert_if_ is built from upsert_'s text, so it relies on upsert_ being declared before it:
// members are initialized in declaration order, not in the order written here. last_modified is
// always set from the server's now(). In list_, a null $2 starts at the first key and otherwise
// resumes strictly after the cursor key, so paging from cursor "a/b" begins at the next key after
// it.
BlobRowTable::BlobRowTable(std::string_view table, std::string_view body_column, bool file_refs)
    : file_refs_(file_refs),
      upsert_(join({"INSERT INTO ", table, " (key, ", body_column,
                    ", content_type, etag, metadata, size, last_modified) "
                    "VALUES ($1, $2, $3, $4, $5, $6, now()) ON CONFLICT (key) DO UPDATE SET ",
                    body_column, " = EXCLUDED.", body_column,
                    ", content_type = EXCLUDED.content_type, etag = EXCLUDED.etag, metadata = EXCLUDED.metadata, "
                    "size = EXCLUDED.size, last_modified = EXCLUDED.last_modified"})),
      // An expected NULL (no row) never equals a row that appeared meanwhile.
      upsert_if_(join({upsert_, " WHERE ", table, ".", body_column, " = $7 RETURNING key"})),
      body_(join({"SELECT ", body_column, " FROM ", table, " WHERE key = $1"})),
      // The inline table's head and list leave the body out: it may be large.
      head_(join({"SELECT ", file_refs ? "data_ref, " : "", kAttributeColumns, " FROM ", table, " WHERE key = $1"})),
      delete_(join({"DELETE FROM ", table, " WHERE key = $1 RETURNING key", file_refs ? ", data_ref" : ""})),
      list_(join({"SELECT key, ", file_refs ? "data_ref, " : "", kAttributeColumns, " FROM ", table,
                  " WHERE key LIKE $1 ESCAPE '\\' AND ($2::text IS NULL OR key > $2) ORDER BY key LIMIT $3"})) {}

// The order must match $1 to $6 in both upsert statements: key, body, content_type, etag, metadata
// as JSON, then size; upsert_if adds $7 after these.
pg::Params BlobRowTable::upsert_params(BlobRowWrite row) {
    return pg::Params{std::move(row.stored_key), std::move(row.body), std::move(row.content_type),
                      std::move(row.etag), pg::Param::json(std::move(row.metadata_json)), pg::Param::int64(row.size)};
}

asio::awaitable<Status> BlobRowTable::upsert(pg::Pool& pool, BlobRowWrite row) const {
    auto rows = co_await pool.query(upsert_, upsert_params(std::move(row)));
    if (!rows) co_return map_db_error(std::move(rows).error());
    co_return ok();
}

asio::awaitable<Result<bool>> BlobRowTable::upsert_if(pg::Pool& pool, BlobRowWrite row,
                                                       std::optional<std::string> expected) const {
    pg::Params params = upsert_params(std::move(row));
    params.push_back(pg::Param(std::move(expected)));
    auto rows = co_await pool.query(upsert_if_, std::move(params));
    if (!rows) co_return map_db_error(std::move(rows).error());
    // RETURNING yields a row only when the statement wrote, whether by inserting or by an update
    // whose WHERE matched; a skipped update returns no rows, giving false.
    co_return rows->size() > 0;
}

asio::awaitable<Result<std::optional<std::string>>> BlobRowTable::body(pg::Pool& pool,
                                                                       std::string stored_key) const {
    pg::Params params{std::move(stored_key)};
    auto rows = co_await pool.query(body_, std::move(params));
    if (!rows) co_return map_db_error(std::move(rows).error());
    auto row = pg::first_row(*rows);
    if (!row) co_return std::optional<std::string>{};
    // The file table's body is the reference text, while the inline table's body is the bytea data
    // itself.
    auto value = file_refs_ ? pg::row_get_text(*row, kRefColumn) : pg::row_get_bytea(*row, "data");
    if (!value) co_return map_db_error(std::move(value).error());
    co_return std::optional<std::string>(std::move(*value));
}

asio::awaitable<Result<std::optional<BlobRow>>> BlobRowTable::head(pg::Pool& pool, std::string stored_key) const {
    pg::Params params{std::move(stored_key)};
    auto rows = co_await pool.query(head_, std::move(params));
    if (!rows) co_return map_db_error(std::move(rows).error());
    auto row = pg::first_row(*rows);
    if (!row) co_return std::optional<BlobRow>{};
    // The head statement does not select key, so read_row must not try to read it.
    auto read = read_row(*row, false);
    if (!read) co_return map_db_error(std::move(read).error());
    co_return std::optional<BlobRow>(std::move(*read));
}

asio::awaitable<Result<std::optional<std::string>>> BlobRowTable::remove(pg::Pool& pool,
                                                                         std::string stored_key) const {
    pg::Params params{std::move(stored_key)};
    auto rows = co_await pool.query(delete_, std::move(params));
    if (!rows) co_return map_db_error(std::move(rows).error());
    auto row = pg::first_row(*rows);
    if (!row) co_return std::optional<std::string>{};
    // Stays "" for the inline table. For the file table, a missing or unreadable data_ref also
    // gives "" rather than an error, because the row has already been deleted.
    std::string ref;
    if (file_refs_) {
        if (auto read = pg::row_get_text(*row, kRefColumn)) ref = std::move(*read);
    }
    co_return std::optional<std::string>(std::move(ref));
}

asio::awaitable<Result<std::vector<BlobRow>>> BlobRowTable::select_page(pg::Pool& pool, ListQuery query) const {
    pg::Params params{std::move(query.like_pattern), std::move(query.cursor), pg::Param::int64(query.limit)};
    auto rows = co_await pool.query(list_, std::move(params));
    if (!rows) co_return map_db_error(std::move(rows).error());
    std::vector<BlobRow> out;
    out.reserve(static_cast<std::size_t>(rows->size()));
    // The first row that fails to read ends the page with an error, discarding the rows read
    // before it.
    for (auto row : *rows) {
        auto read = read_row(row, true);
        if (!read) co_return map_db_error(std::move(read).error());
        out.push_back(std::move(*read));
    }
    co_return out;
}

// Reads key only when asked and data_ref only for the file table, because those are exactly the
// columns the head and list statements differ in.
pg::DbResult<BlobRow> BlobRowTable::read_row(const pg::Row& row, bool with_key) const {
    BlobRow out;
    if (with_key) {
        auto key = pg::row_get_text(row, "key");
        if (!key) return std::move(key).error();
        out.stored_key = std::move(*key);
    }
    if (file_refs_) {
        auto ref = pg::row_get_text(row, kRefColumn);
        if (!ref) return std::move(ref).error();
        out.data_ref = std::move(*ref);
    }
    auto info = read_blob_info(row);
    if (!info) return std::move(info).error();
    out.info = std::move(*info);
    return out;
}

}  // namespace kelto
