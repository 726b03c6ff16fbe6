// The two tables that keep blob attributes, one row per object: kelto_blobs
// (the body inline, in column data) and kelto_fs_blobs (the body in a file
// named by column data_ref). Both stores speak to their table only through
// this: the statements and the reading of rows back live here once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "blob/blob_rules.hpp"
#include "blob/blob_store.hpp"
#include "common/error.hpp"
#include "pg/db_result.hpp"
#include "pg/params.hpp"
#include "pg/rows.hpp"

namespace kelto::pg {
class Pool;
}

namespace kelto {

// size, content_type, etag, metadata and last_modified, read by column name;
// the key is left empty for the caller. A negative size reads as 0. Fails with
// the reader's DbFailure (missing column, wrong type, metadata that is not a
// JSON object of strings).
pg::DbResult<BlobInfo> read_blob_info(const pg::Row& row);

// One object's row, read back.
struct BlobRow {
    std::string stored_key;  // filled by select_page only
    BlobInfo info;           // info.key left empty
    std::string data_ref;    // the file table's reference; empty on the inline table
};

// What a put writes into its row.
struct BlobRowWrite {
    std::string stored_key;
    pg::Param body;  // the inline body (bytea) or the file reference (text)
    std::string content_type;
    std::string etag;
    std::string metadata_json;
    std::int64_t size = 0;
};

// Immutable after construction; thread-safe. Every failure of a statement or
// of reading its rows comes back already mapped (map_db_error).
class BlobRowTable {
public:
    static const BlobRowTable& inline_bodies();  // kelto_blobs
    static const BlobRowTable& file_bodies();    // kelto_fs_blobs

    // The insert-or-replace of one row, last_modified set to now(); run it on
    // the pool or inside a transaction with upsert_params.
    const std::string& upsert_sql() const noexcept { return upsert_; }
    static pg::Params upsert_params(BlobRowWrite row);
    asio::awaitable<Status> upsert(pg::Pool& pool, BlobRowWrite row) const;

    // The file table's upsert as one statement of its own, on the condition
    // that the key's row still holds the reference `expected` (nullopt: that
    // there is no row yet). False, with nothing changed, when another put or
    // delete got there first.
    asio::awaitable<Result<bool>> upsert_if(pg::Pool& pool, BlobRowWrite row,
                                            std::optional<std::string> expected) const;

    // The body column of the key's row (the body itself, or the file
    // reference), or nullopt when there is no row.
    asio::awaitable<Result<std::optional<std::string>>> body(pg::Pool& pool, std::string stored_key) const;

    // The key's row without its inline body, or nullopt.
    asio::awaitable<Result<std::optional<BlobRow>>> head(pg::Pool& pool, std::string stored_key) const;

    // Deletes the key's row. nullopt when there was none; else the file
    // reference it held (empty on the inline table, or when the reference
    // could not be read: the row is gone either way).
    asio::awaitable<Result<std::optional<std::string>>> remove(pg::Pool& pool, std::string stored_key) const;

    // The rows of one list page in stored-key order, at most query.limit.
    asio::awaitable<Result<std::vector<BlobRow>>> select_page(pg::Pool& pool, ListQuery query) const;

private:
    BlobRowTable(std::string_view table, std::string_view body_column, bool file_refs);

    pg::DbResult<BlobRow> read_row(const pg::Row& row, bool with_key) const;

    const bool file_refs_;  // body column is the text data_ref, else the bytea body
    const std::string upsert_;
    const std::string upsert_if_;
    const std::string body_;
    const std::string head_;
    const std::string delete_;
    const std::string list_;
};

}  // namespace kelto
