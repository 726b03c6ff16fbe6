// Query results, and the column decoders beneath row_reader.hpp.
//
// Results arrive in PostgreSQL's binary format. Rows are read by position
// through row_reader.hpp, the one row API; it finds each column here, and a
// decoder below checks the column's SQL type and decodes the value. Every
// failure is a DbFailure::other naming the column as the statement spelled it
// (PQfname, byte for byte); callers pass it to map_db_error, which makes it
// Backend "database error". Decoders never convert between SQL types beyond
// widening integers.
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

// A column of a row: its position, SQL type OID, name and raw value in binary
// format (nullopt for NULL). The views point into the Rows the row came from.
struct Column {
    int index = 0;
    Oid type = 0;
    std::string_view name;
    std::optional<std::string_view> value;
};

// How many columns the row has.
int row_width(const Row& row) noexcept;
// The column at `position`, for a reader that checked row_width already.
// Precondition: 0 <= position < row_width(row).
Column column_at_unchecked(const Row& row, int position) noexcept;
// The failures of a row reader: a row whose width is not the reader's, a
// position the row has no column at, a required column that holds NULL.
DbFailure column_count_mismatch(int expected, int actual);
DbFailure no_column_at(int position, int width);
DbFailure unexpected_null(const Column& c);

// The decoders of row_reader.hpp's column types. Each yields nullopt for NULL
// and fails on a SQL type it does not accept (the message names the type
// asked for and the column's) or on bytes that do not decode.
DbResult<std::optional<std::string>> decode_text(const Column& c);          // text, varchar, bpchar, name
DbResult<std::optional<std::string>> decode_bytea(const Column& c);         // bytea
DbResult<std::optional<std::int64_t>> decode_int64(const Column& c);        // int8, int4, int2
DbResult<std::optional<std::int32_t>> decode_int32(const Column& c);        // int4, int2
DbResult<std::optional<bool>> decode_bool(const Column& c);                 // bool
DbResult<std::optional<double>> decode_double(const Column& c);             // float8, float4
DbResult<std::optional<Uuid>> decode_uuid(const Column& c);                 // uuid
DbResult<std::optional<Timestamp>> decode_timestamp(const Column& c);       // timestamptz, as UTC
DbResult<std::optional<std::string>> decode_json_text(const Column& c);     // json, jsonb: the JSON text
// A json or jsonb object whose members all hold text.
DbResult<std::optional<std::map<std::string, std::string>>> decode_text_map(const Column& c);

}  // namespace kelto::pg
