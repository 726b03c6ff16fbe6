/*
 * Owns libpq results and turns their binary-format column values into C++ values for the row
 * readers. A Rows shares one PGresult, and each Row and iterator is a raw pointer plus a row index
 * into it, so every Row, Column view and decoded string view depends on that Rows staying alive.
 * column_at_unchecked builds a Column from the result, and a decode_* function then checks the
 * column's SQL type OID against its accepted list and checks the byte length before converting.
 * Every failure is a DbFailure::other whose message names the column.
 */
#include "pg/rows.hpp"

#include <libpq-fe.h>
#include <nlohmann/json.hpp>

#include <bit>
#include <cstdlib>
#include <initializer_list>

namespace kelto::pg {

// PQclear runs once, when the last shared owner of the result is gone, because the Rows
// constructor moves this deleter into its shared_ptr.
void PgResultDeleter::operator()(pg_result* r) const noexcept { PQclear(r); }

Rows::Rows(PgResultPtr result) : result_(std::move(result)) {}

// A default-constructed Rows holds no result, so it reads as zero rows and zero columns rather
// than touching libpq.
int Rows::size() const noexcept { return result_ ? PQntuples(result_.get()) : 0; }

int Rows::column_count() const noexcept { return result_ ? PQnfields(result_.get()) : 0; }

// PQcmdTuples returns the count as decimal text and an empty string for commands that report none;
// a tag of "UPDATE 3" yields "3", which parses to 3.
std::int64_t Rows::affected() const noexcept {
    if (!result_) return 0;
    const char* tag = PQcmdTuples(result_.get());
    if (!tag || !*tag) return 0;
    return std::strtoll(tag, nullptr, 10);
}

// The Row takes the bare pointer and holds no share, so it is valid only while this Rows (or a
// copy) lives.
Row Rows::operator[](int i) const noexcept { return Row(result_.get(), i); }
Rows::iterator Rows::begin() const noexcept { return iterator(result_.get(), 0); }
// The end iterator sits at index size(); iterators compare both index and result pointer, so those
// of different results never match.
Rows::iterator Rows::end() const noexcept { return iterator(result_.get(), size()); }

// Zero rows fail here just as two or more do, so one_by needs no separate empty-result check.
DbResult<Row> single_row(const Rows& rows) {
    if (rows.size() != 1)
        return DbFailure::other("expected exactly one row, got " + std::to_string(rows.size()));
    return rows[0];
}

// An empty result is not an error here; first_by returns nullopt on it.
std::optional<Row> first_row(const Rows& rows) noexcept {
    if (rows.empty()) return std::nullopt;
    return rows[0];
}

// There is no bounds check: callers check row_width first. A NULL leaves value as nullopt, so
// every decoder returns NULL before checking the type, whatever the column's SQL type.
Column column_at_unchecked(const Row& row, int i) noexcept {
    const PGresult* r = row.native();
    Column c;
    c.index = i;
    c.type = PQftype(r, i);
    c.name = PQfname(r, i);
    if (!PQgetisnull(r, row.index(), i))
        c.value = std::string_view(PQgetvalue(r, row.index(), i), static_cast<std::size_t>(PQgetlength(r, row.index(), i)));
    return c;
}

int row_width(const Row& row) noexcept { return row.native() ? PQnfields(row.native()) : 0; }

namespace {

// This is for error messages only; an OID outside the list prints as its number.
std::string type_name(Oid t) {
    switch (t) {
        case oid::kBool: return "BOOL";
        case oid::kBytea: return "BYTEA";
        case oid::kName: return "NAME";
        case oid::kInt8: return "INT8";
        case oid::kInt2: return "INT2";
        case oid::kInt4: return "INT4";
        case oid::kText: return "TEXT";
        case oid::kJson: return "JSON";
        case oid::kFloat4: return "FLOAT4";
        case oid::kFloat8: return "FLOAT8";
        case oid::kBpchar: return "BPCHAR";
        case oid::kVarchar: return "VARCHAR";
        case oid::kTimestamp: return "TIMESTAMP";
        case oid::kTimestamptz: return "TIMESTAMPTZ";
        case oid::kUuid: return "UUID";
        case oid::kJsonb: return "JSONB";
        default: return "OID " + std::to_string(t);
    }
}

// The name is quoted in the message because statements can spell it with spaces or leave it empty.
DbFailure decode_failure(const Column& c, const std::string& cause) {
    return DbFailure::other("cannot decode column \"" + std::string(c.name) + "\": " + cause);
}

// Fails unless the column's type is one of `accepted`.
std::optional<DbFailure> check_type(const Column& c, const char* requested, std::initializer_list<Oid> accepted) {
    // An exact OID match is required: domains or other types outside the list fail even when they
    // share a representation.
    for (Oid t : accepted)
        if (c.type == t) return std::nullopt;
    return decode_failure(c, std::string("a ") + requested + " cannot be read from SQL type " + type_name(c.type));
}

DbFailure bad_length(const Column& c, std::size_t want, std::size_t got) {
    return decode_failure(c, "expected " + std::to_string(want) + " bytes, got " + std::to_string(got));
}

}  // namespace

DbFailure column_count_mismatch(int expected, int actual) {
    return DbFailure::other("expected a row of " + std::to_string(expected) + " columns, got " +
                            std::to_string(actual));
}

DbFailure no_column_at(int position, int width) {
    return DbFailure::other("no column at position " + std::to_string(position) + " (the row has " +
                            std::to_string(width) + " columns)");
}

DbFailure unexpected_null(const Column& c) { return decode_failure(c, "unexpected NULL"); }

// The binary text representation is the raw bytes, so they are copied unchanged; the
// unknown-literal OID is accepted as well.
DbResult<std::optional<std::string>> decode_text(const Column& c) {
    if (!c.value) return std::optional<std::string>();
    if (auto bad = check_type(c, "text", {oid::kText, oid::kVarchar, oid::kBpchar, oid::kName, oid::kUnknownLiteral}))
        return *bad;
    return std::optional<std::string>(std::string(*c.value));
}

DbResult<std::optional<std::string>> decode_bytea(const Column& c) {
    if (!c.value) return std::optional<std::string>();
    if (auto bad = check_type(c, "byte string", {oid::kBytea})) return *bad;
    return std::optional<std::string>(std::string(*c.value));
}

// Narrower integers are cast to their signed width before widening, so the sign carries over: four
// bytes read as 0xFFFFFFFF become int32 -1 and then int64 -1, not 4294967295.
DbResult<std::optional<std::int64_t>> decode_int64(const Column& c) {
    if (!c.value) return std::optional<std::int64_t>();
    if (auto bad = check_type(c, "64-bit integer", {oid::kInt8, oid::kInt4, oid::kInt2})) return *bad;
    std::string_view v = *c.value;
    switch (c.type) {
        case oid::kInt8:
            if (v.size() != 8) return bad_length(c, 8, v.size());
            return std::optional<std::int64_t>(static_cast<std::int64_t>(wire::get_u64(v)));
        case oid::kInt4:
            if (v.size() != 4) return bad_length(c, 4, v.size());
            return std::optional<std::int64_t>(static_cast<std::int32_t>(wire::get_u32(v)));
        default:
            if (v.size() != 2) return bad_length(c, 2, v.size());
            return std::optional<std::int64_t>(static_cast<std::int16_t>(wire::get_u16(v)));
    }
}

// int8 is rejected here rather than narrowed, so no value is ever truncated.
DbResult<std::optional<std::int32_t>> decode_int32(const Column& c) {
    if (!c.value) return std::optional<std::int32_t>();
    if (auto bad = check_type(c, "32-bit integer", {oid::kInt4, oid::kInt2})) return *bad;
    std::string_view v = *c.value;
    if (c.type == oid::kInt4) {
        if (v.size() != 4) return bad_length(c, 4, v.size());
        return std::optional<std::int32_t>(static_cast<std::int32_t>(wire::get_u32(v)));
    }
    if (v.size() != 2) return bad_length(c, 2, v.size());
    return std::optional<std::int32_t>(static_cast<std::int16_t>(wire::get_u16(v)));
}

// Any nonzero byte reads as true.
DbResult<std::optional<bool>> decode_bool(const Column& c) {
    if (!c.value) return std::optional<bool>();
    if (auto bad = check_type(c, "boolean", {oid::kBool})) return *bad;
    if (c.value->size() != 1) return bad_length(c, 1, c.value->size());
    return std::optional<bool>((*c.value)[0] != 0);
}

// A float4 widens to double exactly, so no precision is lost.
DbResult<std::optional<double>> decode_double(const Column& c) {
    if (!c.value) return std::optional<double>();
    if (auto bad = check_type(c, "double", {oid::kFloat8, oid::kFloat4})) return *bad;
    std::string_view v = *c.value;
    if (c.type == oid::kFloat8) {
        if (v.size() != 8) return bad_length(c, 8, v.size());
        return std::optional<double>(std::bit_cast<double>(wire::get_u64(v)));
    }
    if (v.size() != 4) return bad_length(c, 4, v.size());
    return std::optional<double>(static_cast<double>(std::bit_cast<float>(wire::get_u32(v))));
}

DbResult<std::optional<Uuid>> decode_uuid(const Column& c) {
    if (!c.value) return std::optional<Uuid>();
    if (auto bad = check_type(c, "UUID", {oid::kUuid})) return *bad;
    // A UUID must be exactly 16 bytes, which are copied in the order they arrive.
    if (c.value->size() != 16) return bad_length(c, 16, c.value->size());
    Uuid id;
    for (std::size_t i = 0; i < 16; ++i) id[i] = static_cast<std::uint8_t>((*c.value)[i]);
    return std::optional<Uuid>(id);
}

DbResult<std::optional<Timestamp>> decode_timestamp(const Column& c) {
    if (!c.value) return std::optional<Timestamp>();
    // Only timestamptz is accepted; a plain timestamp fails instead of being read as UTC.
    if (auto bad = check_type(c, "timestamp with time zone", {oid::kTimestamptz})) return *bad;
    if (c.value->size() != 8) return bad_length(c, 8, c.value->size());
    auto pg = static_cast<std::int64_t>(wire::get_u64(*c.value));
    // +-infinity are stored as the extreme values; they name no point in time.
    if (pg == INT64_MIN || pg == INT64_MAX || pg > INT64_MAX - kPgEpochOffsetMicros)
        return decode_failure(c, "timestamp out of range");
    // The offset shifts PostgreSQL's microsecond count onto Timestamp's epoch. The range check
    // above keeps this addition from overflowing.
    return std::optional<Timestamp>(Timestamp(std::chrono::microseconds(pg + kPgEpochOffsetMicros)));
}

DbResult<std::optional<std::string>> decode_json_text(const Column& c) {
    if (!c.value) return std::optional<std::string>();
    if (auto bad = check_type(c, "JSON text", {oid::kJson, oid::kJsonb})) return *bad;
    std::string_view v = *c.value;
    // The jsonb binary form starts with one version byte before the JSON text, while json arrives
    // as plain text.
    if (c.type == oid::kJsonb) {
        if (v.empty() || v[0] != 1) return decode_failure(c, "unsupported jsonb format version");
        v.remove_prefix(1);
    }
    return std::optional<std::string>(std::string(v));
}

DbResult<std::optional<std::map<std::string, std::string>>> decode_text_map(const Column& c) {
    using TextMap = std::map<std::string, std::string>;
    // The JSON text decoder is reused, so the type check, NULL and the jsonb version byte are
    // handled in one place.
    auto text = decode_json_text(c);
    if (!text) return std::move(text).error();
    if (!*text) return std::optional<TextMap>();
    // Parsing does not throw; a malformed document comes back discarded.
    auto doc = nlohmann::json::parse(**text, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded()) return decode_failure(c, "invalid JSON");
    if (!doc.is_object()) return decode_failure(c, "expected a JSON object");
    TextMap out;
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        // One non-string member fails the whole column: {"a":"x","b":1} fails at "b", and no
        // partial map is returned.
        if (!it.value().is_string()) return decode_failure(c, "member \"" + it.key() + "\" is not a string");
        out[it.key()] = it.value().get<std::string>();
    }
    return std::optional<TextMap>(std::move(out));
}

}  // namespace kelto::pg
