// Typed reading of whole rows, with one error path: a statement's outcome
// goes in, a value comes out, and every failure on the way (the statement's,
// a missing or extra column, a SQL type the C++ type does not accept, a NULL
// where none may be, bytes that do not decode) comes out already mapped by
// map_db_error. A store method is then its SQL and its rules:
//
//   auto found = pg::first<pg::Bytea>(co_await pool_->query(kGet, std::move(params)));
//   // Result<std::optional<std::string>>
//   auto row = pg::one<std::string, pg::Timestamp, std::optional<std::int32_t>>(std::move(rows));
//   // Result<std::tuple<std::string, pg::Timestamp, std::optional<std::int32_t>>>
//
// Columns are read by position, in the order the statement lists them, and
// the row must hold exactly as many columns as are asked for (pg::Skip reads
// one and drops it). A column type C is the C++ value it reads (std::string
// for text, std::int64_t, std::int32_t, bool, double, pg::Uuid, pg::Timestamp)
// or a tag for a value another column type shares (pg::Bytea and pg::Json
// read into std::string); std::optional<C> also reads NULL. The acceptance
// rules are the decoders' of rows.hpp. One column reads as its value, several
// as a tuple of them.
//
// Nothing here allocates beyond the values it returns (and the vector of
// pg::all), and nothing suspends: these are plain functions over a result
// already received. Thread-safety: as the Rows they read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/db_error.hpp"
#include "pg/db_result.hpp"
#include "pg/rows.hpp"

namespace kelto::pg {

// Column types that read into a C++ type other columns read into too.
struct Bytea {};  // bytea, into std::string
struct Json {};   // json or jsonb, its text into std::string
struct Skip {};   // any column, NULL included; read as nothing

// How one column type reads a column. Specialised for each accepted type.
template <class C>
struct ColumnType;

namespace detail {

template <class V, auto Decode>
struct Decoded {
    using value_type = V;
    static DbResult<std::optional<V>> decode(const Column& c) { return Decode(c); }
};

}  // namespace detail

template <> struct ColumnType<std::string> : detail::Decoded<std::string, &decode_text> {};
template <> struct ColumnType<Bytea> : detail::Decoded<std::string, &decode_bytea> {};
template <> struct ColumnType<Json> : detail::Decoded<std::string, &decode_json_text> {};
template <> struct ColumnType<std::int64_t> : detail::Decoded<std::int64_t, &decode_int64> {};
template <> struct ColumnType<std::int32_t> : detail::Decoded<std::int32_t, &decode_int32> {};
template <> struct ColumnType<bool> : detail::Decoded<bool, &decode_bool> {};
template <> struct ColumnType<double> : detail::Decoded<double, &decode_double> {};
template <> struct ColumnType<Uuid> : detail::Decoded<Uuid, &decode_uuid> {};
template <> struct ColumnType<Timestamp> : detail::Decoded<Timestamp, &decode_timestamp> {};

template <>
struct ColumnType<Skip> {
    using value_type = Skip;
};

// The C++ value a column type reads into.
template <class C>
struct ColumnValue {
    using type = typename ColumnType<C>::value_type;
};
template <class C>
struct ColumnValue<std::optional<C>> {
    using type = std::optional<typename ColumnType<C>::value_type>;
};
template <class C>
using column_value_t = typename ColumnValue<C>::type;

// What a row of these column types reads as: the value of a single column, else a tuple.
template <class... C>
struct RowValueOf {
    using type = std::tuple<column_value_t<C>...>;
};
template <class C>
struct RowValueOf<C> {
    using type = column_value_t<C>;
};
template <class... C>
using RowValue = typename RowValueOf<C...>::type;

namespace detail {

template <class C>
DbResult<column_value_t<C>> read_column(const Row& row, int position) {
    Column c = column_at_unchecked(row, position);
    if constexpr (std::is_same_v<C, Skip>) {
        return Skip{};
    } else {
        auto v = ColumnType<C>::decode(c);
        if (!v) return std::move(v).error();
        if (!v->has_value()) return unexpected_null(c);
        return std::move(**v);
    }
}

template <class C>
    requires requires { typename ColumnType<C>::value_type; }
DbResult<std::optional<typename ColumnType<C>::value_type>> read_optional_column(const Row& row, int position) {
    return ColumnType<C>::decode(column_at_unchecked(row, position));
}

template <class C>
struct ColumnReader {
    static DbResult<column_value_t<C>> read(const Row& row, int position) { return read_column<C>(row, position); }
};
template <class C>
struct ColumnReader<std::optional<C>> {
    static DbResult<column_value_t<std::optional<C>>> read(const Row& row, int position) {
        return read_optional_column<C>(row, position);
    }
};

// Reads the columns in order into `out`, stopping at the first failure.
template <class Tuple, class... C, std::size_t... I>
std::optional<DbFailure> read_columns(const Row& row, Tuple& out, std::index_sequence<I...>) {
    std::optional<DbFailure> failure;
    auto one = [&]<std::size_t N, class Col>() {
        if (failure) return;
        auto v = ColumnReader<Col>::read(row, static_cast<int>(N));
        if (!v) failure = std::move(v).error();
        else std::get<N>(out) = std::move(*v);
    };
    (one.template operator()<I, C>(), ...);
    return failure;
}

}  // namespace detail

// The columns of one row, decoded. Fails with DbFailure::other (see the
// top of this file); callers outside a Result path map it themselves.
template <class... C>
DbResult<RowValue<C...>> read_row(const Row& row) {
    static_assert(sizeof...(C) > 0, "read at least one column");
    if (int width = row_width(row); width != static_cast<int>(sizeof...(C)))
        return column_count_mismatch(static_cast<int>(sizeof...(C)), width);
    if constexpr (sizeof...(C) == 1) {
        return detail::ColumnReader<C...>::read(row, 0);
    } else {
        std::tuple<column_value_t<C>...> out;
        if (auto failure = detail::read_columns<std::tuple<column_value_t<C>...>, C...>(
                row, out, std::index_sequence_for<C...>{}))
            return std::move(*failure);
        return out;
    }
}

// The only row of the statement's result, decoded; fails (mapped) when the
// statement failed or returned no row or several.
template <class... C>
Result<RowValue<C...>> one(DbResult<Rows> rows) {
    if (!rows) return map_db_error(std::move(rows).error());
    auto row = single_row(*rows);
    if (!row) return map_db_error(std::move(row).error());
    auto values = read_row<C...>(*row);
    if (!values) return map_db_error(std::move(values).error());
    return std::move(*values);
}

// The first row of the statement's result, decoded, or nullopt when it
// returned none; fails (mapped) when the statement failed or the row does
// not decode.
template <class... C>
Result<std::optional<RowValue<C...>>> first(DbResult<Rows> rows) {
    if (!rows) return map_db_error(std::move(rows).error());
    auto row = first_row(*rows);
    if (!row) return std::optional<RowValue<C...>>();
    auto values = read_row<C...>(*row);
    if (!values) return map_db_error(std::move(values).error());
    return std::optional<RowValue<C...>>(std::move(*values));
}

namespace detail {

template <class... C, class Take>
decltype(auto) hand_on(Take& take, RowValue<C...>&& values) {
    if constexpr (sizeof...(C) == 1) return take(std::move(values));
    else return std::apply(take, std::move(values));
}

}  // namespace detail

// Hands each row of the statement's result, decoded, to `take` (its columns
// as separate arguments, moved), in order. `take` returns nothing, or a
// Status whose failure ends the reading and is returned as it is. Fails
// (mapped) when the statement failed or a row does not decode; rows before
// that one were handed on.
template <class... C, class Take>
Status each(DbResult<Rows> rows, Take&& take) {
    if (!rows) return map_db_error(std::move(rows).error());
    for (Row row : *rows) {
        auto values = read_row<C...>(row);
        if (!values) return map_db_error(std::move(values).error());
        if constexpr (std::is_void_v<decltype(detail::hand_on<C...>(take, std::move(*values)))>) {
            detail::hand_on<C...>(take, std::move(*values));
        } else {
            Status taken = detail::hand_on<C...>(take, std::move(*values));
            if (!taken) return taken;
        }
    }
    return ok();
}

// Every row of the statement's result, decoded, in order. Fails as each.
template <class... C>
Result<std::vector<RowValue<C...>>> all(DbResult<Rows> rows) {
    if (!rows) return map_db_error(std::move(rows).error());
    std::vector<RowValue<C...>> out;
    out.reserve(static_cast<std::size_t>(rows->size()));
    for (Row row : *rows) {
        auto values = read_row<C...>(row);
        if (!values) return map_db_error(std::move(values).error());
        out.push_back(std::move(*values));
    }
    return out;
}

// A named row shape, for a statement whose rows several places read:
//   using LeaseRow = pg::Columns<pg::Uuid, std::string, pg::Bytea>;
//   auto lease = LeaseRow::first(co_await conn->query(kClaim, ...));
template <class... C>
struct Columns {
    using Value = RowValue<C...>;
    static DbResult<Value> read(const Row& row) { return read_row<C...>(row); }
    static Result<Value> one(DbResult<Rows> rows) { return pg::one<C...>(std::move(rows)); }
    static Result<std::optional<Value>> first(DbResult<Rows> rows) { return pg::first<C...>(std::move(rows)); }
    static Result<std::vector<Value>> all(DbResult<Rows> rows) { return pg::all<C...>(std::move(rows)); }
    template <class Take>
    static Status each(DbResult<Rows> rows, Take&& take) {
        return pg::each<C...>(std::move(rows), std::forward<Take>(take));
    }
};

// Whether the statement returned a row (an UPDATE ... RETURNING that
// matched, say); fails (mapped) when it failed.
inline Result<bool> any_row(DbResult<Rows> rows) {
    if (!rows) return map_db_error(std::move(rows).error());
    return !rows->empty();
}

// The rows the statement touched, from its command tag; fails (mapped) when it failed.
inline Result<std::int64_t> affected(DbResult<Rows> rows) {
    if (!rows) return map_db_error(std::move(rows).error());
    return rows->affected();
}

// The value of any other call into the PostgreSQL layer (a pooled
// connection, say), its failure mapped.
template <class T>
Result<T> mapped(DbResult<T> r) {
    if (!r) return map_db_error(std::move(r).error());
    return std::move(*r);
}

// Success when the statement succeeded, whatever it returned; else its failure, mapped.
inline Status done(DbResult<Rows> rows) {
    if (!rows) return map_db_error(std::move(rows).error());
    return ok();
}
inline Status done(DbStatus status) {
    if (!status) return map_db_error(std::move(status).error());
    return ok();
}

}  // namespace kelto::pg
