// Typed reading of rows, the one way rows are read, with one error path: a
// statement's outcome goes in, a value comes out, and every failure on the way
// (the statement's, a missing or extra column, a SQL type the C++ type does
// not accept, a NULL where none may be, bytes that do not decode) comes out
// already mapped by map_db_error. A store method is then its SQL and its rules:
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
// read into std::string, pg::TextMap into a map); std::optional<C> also
// reads NULL. The acceptance rules are the decoders' of rows.hpp. One column
// reads as its value, several as a tuple of them. A row whose shape the C++
// types cannot name (leading columns that only some statements select) is
// read by a decoder of the caller's, through one_by, first_by, each_by and
// all_by, with read_column and read_row_from: the same single error path.
//
// Nothing here allocates beyond the values it returns (and the vector of
// pg::all), and nothing suspends: these are plain functions over a result
// already received. Thread-safety: as the Rows they read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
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
struct Bytea {};    // bytea, into std::string
struct Json {};     // json or jsonb, its text into std::string
struct TextMap {};  // a json or jsonb object whose members all hold text, into std::map<std::string, std::string>
struct Skip {};     // any column, NULL included; read as nothing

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
template <> struct ColumnType<TextMap> : detail::Decoded<std::map<std::string, std::string>, &decode_text_map> {};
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
DbResult<column_value_t<C>> read_required(const Row& row, int position) {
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
struct ColumnReader {
    static DbResult<column_value_t<C>> read(const Row& row, int position) { return read_required<C>(row, position); }
};
template <class C>
struct ColumnReader<std::optional<C>> {
    static DbResult<column_value_t<std::optional<C>>> read(const Row& row, int position) {
        return ColumnType<C>::decode(column_at_unchecked(row, position));
    }
};

// Reads the columns from `first` on into `out`, stopping at the first failure.
template <class Tuple, class... C, std::size_t... I>
std::optional<DbFailure> read_columns(const Row& row, int first, Tuple& out, std::index_sequence<I...>) {
    std::optional<DbFailure> failure;
    auto one = [&]<std::size_t N, class Col>() {
        if (failure) return;
        auto v = ColumnReader<Col>::read(row, first + static_cast<int>(N));
        if (!v) failure = std::move(v).error();
        else std::get<N>(out) = std::move(*v);
    };
    (one.template operator()<I, C>(), ...);
    return failure;
}

template <class R>
struct ResultValue;
template <class T, class E>
struct ResultValue<Result<T, E>> {
    using type = T;
};

}  // namespace detail

// The columns at `first` and after of a row that ends with them, decoded:
// for a row whose leading columns vary with the statement (a key that some
// statements select), read apart with read_column. Fails with
// DbFailure::other (see the top of this file); callers outside a Result path
// map it themselves.
template <class... C>
DbResult<RowValue<C...>> read_row_from(const Row& row, int first) {
    static_assert(sizeof...(C) > 0, "read at least one column");
    const int width = row_width(row);
    if (first < 0 || width != first + static_cast<int>(sizeof...(C)))
        return column_count_mismatch(first + static_cast<int>(sizeof...(C)), width);
    if constexpr (sizeof...(C) == 1) {
        return detail::ColumnReader<C...>::read(row, first);
    } else {
        std::tuple<column_value_t<C>...> out;
        if (auto failure = detail::read_columns<std::tuple<column_value_t<C>...>, C...>(
                row, first, out, std::index_sequence_for<C...>{}))
            return std::move(*failure);
        return out;
    }
}

// The columns of a row that holds exactly these, decoded.
template <class... C>
DbResult<RowValue<C...>> read_row(const Row& row) {
    return read_row_from<C...>(row, 0);
}

// The one column at `position` of a row of any width, decoded; fails as
// read_row_from, or when the row has no column there.
template <class C>
DbResult<column_value_t<C>> read_column(const Row& row, int position) {
    if (position < 0 || position >= row_width(row)) return no_column_at(position, row_width(row));
    return detail::ColumnReader<C>::read(row, position);
}

// The value a row decoder (a callable taking a Row, returning DbResult<T>) makes.
template <class Decode>
using decoded_t = typename detail::ResultValue<std::invoke_result_t<Decode&, const Row&>>::type;

// The only row of the statement's result, decoded by `decode`; fails
// (mapped) when the statement failed, returned no row or several, or the
// row does not decode.
template <class Decode>
Result<decoded_t<Decode>> one_by(DbResult<Rows> rows, Decode&& decode) {
    if (!rows) return map_db_error(std::move(rows).error());
    auto row = single_row(*rows);
    if (!row) return map_db_error(std::move(row).error());
    auto value = decode(std::as_const(*row));
    if (!value) return map_db_error(std::move(value).error());
    return std::move(*value);
}

// The first row of the statement's result, decoded by `decode`, or nullopt
// when it returned none; fails (mapped) when the statement failed or the
// row does not decode.
template <class Decode>
Result<std::optional<decoded_t<Decode>>> first_by(DbResult<Rows> rows, Decode&& decode) {
    if (!rows) return map_db_error(std::move(rows).error());
    auto row = first_row(*rows);
    if (!row) return std::optional<decoded_t<Decode>>();
    auto value = decode(std::as_const(*row));
    if (!value) return map_db_error(std::move(value).error());
    return std::optional<decoded_t<Decode>>(std::move(*value));
}

// Hands each row of the statement's result, decoded by `decode`, to `take`,
// in order. `take` returns nothing, or a Status whose failure ends the
// reading and is returned as it is. Fails (mapped) when the statement failed
// or a row does not decode; rows before that one were handed on.
template <class Decode, class Take>
Status each_by(DbResult<Rows> rows, Decode&& decode, Take&& take) {
    if (!rows) return map_db_error(std::move(rows).error());
    for (Row row : *rows) {
        auto value = decode(std::as_const(row));
        if (!value) return map_db_error(std::move(value).error());
        if constexpr (std::is_void_v<std::invoke_result_t<Take&, decoded_t<Decode>&&>>) {
            take(std::move(*value));
        } else {
            Status taken = take(std::move(*value));
            if (!taken) return taken;
        }
    }
    return ok();
}

// Every row of the statement's result, decoded by `decode`, in order. Fails as each_by.
template <class Decode>
Result<std::vector<decoded_t<Decode>>> all_by(DbResult<Rows> rows, Decode&& decode) {
    std::vector<decoded_t<Decode>> out;
    if (rows) out.reserve(static_cast<std::size_t>(rows->size()));
    auto read = each_by(std::move(rows), decode, [&](decoded_t<Decode>&& value) { out.push_back(std::move(value)); });
    if (!read) return std::move(read).error();
    return out;
}

namespace detail {

template <class... C>
struct RowDecoder {
    DbResult<RowValue<C...>> operator()(const Row& row) const { return read_row<C...>(row); }
};

// Hands a row's columns to `take` as separate arguments.
template <class Take, class... C>
struct Spread {
    Take& take;
    decltype(auto) operator()(RowValue<C...>&& values) const {
        if constexpr (sizeof...(C) == 1) return take(std::move(values));
        else return std::apply(take, std::move(values));
    }
};

}  // namespace detail

// The same readers for rows of exactly the columns C...:
// the only row's columns (one column: its value; several: a tuple);
template <class... C>
Result<RowValue<C...>> one(DbResult<Rows> rows) {
    return one_by(std::move(rows), detail::RowDecoder<C...>{});
}
// the first row's, or nullopt when there is none;
template <class... C>
Result<std::optional<RowValue<C...>>> first(DbResult<Rows> rows) {
    return first_by(std::move(rows), detail::RowDecoder<C...>{});
}
// each row's, handed to `take` as separate arguments (moved);
template <class... C, class Take>
Status each(DbResult<Rows> rows, Take&& take) {
    return each_by(std::move(rows), detail::RowDecoder<C...>{}, detail::Spread<Take, C...>{take});
}
// every row's, in order.
template <class... C>
Result<std::vector<RowValue<C...>>> all(DbResult<Rows> rows) {
    return all_by(std::move(rows), detail::RowDecoder<C...>{});
}

// A named row shape, for a statement whose rows several places read:
//   using LeaseRow = pg::Columns<pg::Uuid, std::string, pg::Bytea>;
//   auto lease = LeaseRow::first(co_await conn->query(kClaim, ...));
template <class... C>
struct Columns {
    using Value = RowValue<C...>;
    static DbResult<Value> read(const Row& row) { return read_row<C...>(row); }
    static DbResult<Value> read_from(const Row& row, int first) { return read_row_from<C...>(row, first); }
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
