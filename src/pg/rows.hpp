// Query results and the readers that pull typed values out of a row.
//
// Results arrive in PostgreSQL's binary format. A reader finds its column by
// exact, case-sensitive name (PQfnumber would fold case) or by position, checks
// the column's SQL type, and decodes the value. Every failure is a
// DbFailure::other naming the column; callers pass it to map_db_error, which
// makes it Backend "database error". Readers never convert between SQL types
// beyond widening integers. Stores read whole rows by position through
// row_reader.hpp, built on the decoders here.
//
// Thread-safety: Rows is an immutable value once built; concurrent reads are
// fine. A Row is a view into its Rows and must not outlive it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pg/db_result.hpp"
#include "pg/pg_types.hpp"

struct pg_result;  // libpq's PGresult

namespace kelto::pg {

struct PgResultDeleter {
    void operator()(pg_result* r) const noexcept;
};
using PgResultPtr = std::unique_ptr<pg_result, PgResultDeleter>;

class Row;

// The rows of one statement (possibly none, e.g. for INSERT without RETURNING).
class Rows {
public:
    Rows() = default;
    explicit Rows(PgResultPtr result);

    int size() const noexcept;
    bool empty() const noexcept { return size() == 0; }
    int column_count() const noexcept;
    // Rows touched by an INSERT/UPDATE/DELETE/MERGE/SELECT..., from the command tag; 0 when none.
    std::int64_t affected() const noexcept;
    // Precondition: 0 <= i < size().
    Row operator[](int i) const noexcept;

    class iterator;
    iterator begin() const noexcept;
    iterator end() const noexcept;

    const pg_result* native() const noexcept { return result_.get(); }

private:
    std::shared_ptr<pg_result> result_;  // shared: Rows is copyable and cheap to pass on
};

class Row {
public:
    Row(const pg_result* result, int index) noexcept : result_(result), index_(index) {}
    int index() const noexcept { return index_; }
    const pg_result* native() const noexcept { return result_; }

private:
    const pg_result* result_;
    int index_;
};

class Rows::iterator {
public:
    using value_type = Row;
    using difference_type = int;
    iterator(const pg_result* r, int i) noexcept : r_(r), i_(i) {}
    Row operator*() const noexcept { return Row(r_, i_); }
    iterator& operator++() noexcept { ++i_; return *this; }
    bool operator==(const iterator& o) const noexcept { return i_ == o.i_ && r_ == o.r_; }

private:
    const pg_result* r_;
    int i_;
};

// The only row of a result; fails when there are none or several.
DbResult<Row> single_row(const Rows& rows);
// The first row, or nothing when the result is empty.
std::optional<Row> first_row(const Rows& rows) noexcept;

// A column of a row as found by name or position: its position, SQL type OID,
// name and raw value in binary format (nullopt for NULL). The view points into
// the Rows the row came from.
struct Column {
    int index = 0;
    Oid type = 0;
    std::string_view name;
    std::optional<std::string_view> value;
};

// Fails when no column has exactly this name.
DbResult<Column> row_column_index(const Row& row, std::string_view name);
// Fails when the row has no column at `position`.
DbResult<Column> row_column_at(const Row& row, int position);
// How many columns the row has.
int row_width(const Row& row) noexcept;
// The column at `position`, for a reader that checked row_width already.
// Precondition: 0 <= position < row_width(row).
Column column_at_unchecked(const Row& row, int position) noexcept;
// The failures of a row reader: a row whose width is not the reader's, a
// required column that holds NULL.
DbFailure column_count_mismatch(int expected, int actual);
DbFailure unexpected_null(const Column& c);

// Readers by column name. Each fails on a missing column, a SQL type it does
// not accept, a NULL (the non-optional forms) or bytes that do not decode.
DbResult<std::string> row_get_text(const Row& row, std::string_view name);        // text, varchar, bpchar, name
DbResult<std::string> row_get_bytea(const Row& row, std::string_view name);       // bytea
DbResult<std::int64_t> row_get_int64(const Row& row, std::string_view name);      // int8, int4, int2
DbResult<std::int32_t> row_get_int32(const Row& row, std::string_view name);      // int4, int2
DbResult<bool> row_get_bool(const Row& row, std::string_view name);               // bool
DbResult<double> row_get_double(const Row& row, std::string_view name);           // float8, float4
DbResult<Uuid> row_get_uuid(const Row& row, std::string_view name);               // uuid
DbResult<Timestamp> row_get_timestamp(const Row& row, std::string_view name);     // timestamptz, as UTC
DbResult<std::string> row_get_json_text(const Row& row, std::string_view name);   // json, jsonb: the JSON text

DbResult<std::optional<std::string>> row_get_opt_text(const Row& row, std::string_view name);
DbResult<std::optional<std::string>> row_get_opt_bytea(const Row& row, std::string_view name);
DbResult<std::optional<std::int64_t>> row_get_opt_int64(const Row& row, std::string_view name);
DbResult<std::optional<std::int32_t>> row_get_opt_int32(const Row& row, std::string_view name);
DbResult<std::optional<bool>> row_get_opt_bool(const Row& row, std::string_view name);
DbResult<std::optional<double>> row_get_opt_double(const Row& row, std::string_view name);
DbResult<std::optional<Uuid>> row_get_opt_uuid(const Row& row, std::string_view name);
DbResult<std::optional<Timestamp>> row_get_opt_timestamp(const Row& row, std::string_view name);
DbResult<std::optional<std::string>> row_get_opt_json_text(const Row& row, std::string_view name);

// Readers by position 0, for single-column results.
DbResult<std::string> row_get_text_at(const Row& row);  // text of the first column
DbResult<Uuid> row_get_uuid(const Row& row);            // UUID of the first column

// The signed 64-bit column "size".
DbResult<std::int64_t> row_get_size(const Row& row);
// The JSON or JSONB column "metadata", an object whose members all hold text.
DbResult<std::map<std::string, std::string>> row_get_metadata(const Row& row);

// Decoders for a Column already found (for callers that resolve a column once
// and decode it themselves). Same acceptance rules as the readers above.
DbResult<std::optional<std::string>> decode_text(const Column& c);
DbResult<std::optional<std::string>> decode_bytea(const Column& c);
DbResult<std::optional<std::int64_t>> decode_int64(const Column& c);
DbResult<std::optional<std::int32_t>> decode_int32(const Column& c);
DbResult<std::optional<bool>> decode_bool(const Column& c);
DbResult<std::optional<double>> decode_double(const Column& c);
DbResult<std::optional<Uuid>> decode_uuid(const Column& c);
DbResult<std::optional<Timestamp>> decode_timestamp(const Column& c);
DbResult<std::optional<std::string>> decode_json_text(const Column& c);

}  // namespace kelto::pg
