#include "blob/blob_rows.hpp"

#include <algorithm>

#include "pg/pool.hpp"
#include "pg/row_reader.hpp"

namespace kelto {

namespace {

// The attributes every head and list row ends with, as kAttributeColumns lists them.
using Attributes = pg::Columns<std::string, std::string, std::int64_t, pg::TextMap, pg::Timestamp>;

}  // namespace

pg::DbResult<BlobInfo> read_blob_info(const pg::Row& row, int first) {
    auto attributes = Attributes::read_from(row, first);
    if (!attributes) return std::move(attributes).error();
    auto& [content_type, etag, size, metadata, last_modified] = *attributes;
    BlobInfo info;
    info.size = static_cast<std::uint64_t>(std::max<std::int64_t>(size, 0));
    info.content_type = std::move(content_type);
    info.etag = std::move(etag);
    info.metadata = std::move(metadata);
    info.last_modified = std::chrono::time_point_cast<std::chrono::system_clock::duration>(last_modified);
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
    static const BlobRowTable table("kelto_blobs", "data", false);
    return table;
}

const BlobRowTable& BlobRowTable::file_bodies() {
    static const BlobRowTable table("kelto_fs_blobs", kRefColumn, true);
    return table;
}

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

pg::Params BlobRowTable::upsert_params(BlobRowWrite row) {
    return pg::Params{std::move(row.stored_key), std::move(row.body), std::move(row.content_type),
                      std::move(row.etag), pg::Param::json(std::move(row.metadata_json)), pg::Param::int64(row.size)};
}

asio::awaitable<Status> BlobRowTable::upsert(pg::Pool& pool, BlobRowWrite row) const {
    co_return pg::done(co_await pool.query(upsert_, upsert_params(std::move(row))));
}

asio::awaitable<Result<bool>> BlobRowTable::upsert_if(pg::Pool& pool, BlobRowWrite row,
                                                       std::optional<std::string> expected) const {
    pg::Params params = upsert_params(std::move(row));
    params.push_back(pg::Param(std::move(expected)));
    co_return pg::any_row(co_await pool.query(upsert_if_, std::move(params)));
}

asio::awaitable<Result<std::optional<std::string>>> BlobRowTable::body(pg::Pool& pool,
                                                                       std::string stored_key) const {
    pg::Params params{std::move(stored_key)};
    auto rows = co_await pool.query(body_, std::move(params));
    co_return file_refs_ ? pg::first<std::string>(std::move(rows)) : pg::first<pg::Bytea>(std::move(rows));
}

asio::awaitable<Result<std::optional<BlobRow>>> BlobRowTable::head(pg::Pool& pool, std::string stored_key) const {
    pg::Params params{std::move(stored_key)};
    co_return pg::first_by(co_await pool.query(head_, std::move(params)),
                           [this](const pg::Row& row) { return read_row(row, false); });
}

asio::awaitable<Result<std::optional<std::string>>> BlobRowTable::remove(pg::Pool& pool,
                                                                         std::string stored_key) const {
    pg::Params params{std::move(stored_key)};
    // The row is gone either way: a reference that does not read leaves its
    // file to the sweep.
    co_return pg::first_by(co_await pool.query(delete_, std::move(params)),
                           [this](const pg::Row& row) -> pg::DbResult<std::string> {
                               if (!file_refs_) return std::string();
                               auto ref = pg::read_column<std::string>(row, 1);
                               return ref ? std::move(*ref) : std::string();
                           });
}

asio::awaitable<Result<std::vector<BlobRow>>> BlobRowTable::select_page(pg::Pool& pool, ListQuery query) const {
    pg::Params params{std::move(query.like_pattern), std::move(query.cursor), pg::Param::int64(query.limit)};
    co_return pg::all_by(co_await pool.query(list_, std::move(params)),
                         [this](const pg::Row& row) { return read_row(row, true); });
}

// [key,] [data_ref,] then the attributes, as head_ and list_ select them.
pg::DbResult<BlobRow> BlobRowTable::read_row(const pg::Row& row, bool with_key) const {
    BlobRow out;
    int at = 0;
    if (with_key) {
        auto key = pg::read_column<std::string>(row, at++);
        if (!key) return std::move(key).error();
        out.stored_key = std::move(*key);
    }
    if (file_refs_) {
        auto ref = pg::read_column<std::string>(row, at++);
        if (!ref) return std::move(ref).error();
        out.data_ref = std::move(*ref);
    }
    auto info = read_blob_info(row, at);
    if (!info) return std::move(info).error();
    out.info = std::move(*info);
    return out;
}

}  // namespace kelto
