/*
 * Encodes query parameters in the binary wire format (format code 1), each tagged with its type
 * oid: double, int32 and int64, bytea, uuid, timestamptz and jsonb. A null bytea becomes a null
 * parameter. text_array_literal builds an array's text form instead, for callers that pass arrays
 * as text.
 */
#include "pg/params.hpp"

#include <bit>
#include <cstdio>

namespace kelto::pg {

std::string uuid_to_string(const Uuid& id) { return uuid_text(id); }

// The double's bit pattern is written through the 64-bit integer path, with no text conversion.
Param::Param(double v) : oid_(oid::kFloat8), format_(1) {
    wire::put_u64(data_, std::bit_cast<std::uint64_t>(v));
}

// Data is cleared first so a reused Param carries only the new value; a negative int keeps its
// two's-complement bits through the cast.
void Param::set_int(Oid oid, std::int32_t v) {
    oid_ = oid;
    format_ = 1;
    data_.clear();
    wire::put_u32(data_, static_cast<std::uint32_t>(v));
}

void Param::set_int(Oid oid, std::int64_t v) {
    oid_ = oid;
    format_ = 1;
    data_.clear();
    wire::put_u64(data_, static_cast<std::uint64_t>(v));
}

Param Param::bytes(std::string data) { return Param(oid::kBytea, 1, std::move(data)); }

Param Param::bytes(std::optional<std::string> data) {
    if (!data) return null();
    return bytes(std::move(*data));
}

Param Param::int64(std::int64_t v) {
    Param p(oid::kInt8, 1, {});
    p.set_int(oid::kInt8, v);
    return p;
}

// The uuid's raw bytes, all id.size() of them, are copied unchanged.
Param Param::uuid(const Uuid& id) {
    return Param(oid::kUuid, 1, std::string(reinterpret_cast<const char*>(id.data()), id.size()));
}

Param Param::timestamp(Timestamp t) {
    std::string data;
    // The sum cannot overflow for any time point representable in Timestamp
    // within PostgreSQL's range; beyond it the server rejects the value.
    std::int64_t micros = t.time_since_epoch().count();
    // Subtracting kPgEpochOffsetMicros rebases the count onto the server's epoch; a count so low
    // that the subtraction would wrap is pinned at INT64_MIN instead.
    std::int64_t pg = micros < INT64_MIN + kPgEpochOffsetMicros ? INT64_MIN : micros - kPgEpochOffsetMicros;
    wire::put_u64(data, static_cast<std::uint64_t>(pg));
    return Param(oid::kTimestamptz, 1, std::move(data));
}

// Every element is quoted, so an empty string stays an element: {"a", b"c} gives {"a","b\"c"}, and
// an empty vector gives "{}".
std::string text_array_literal(const std::vector<std::string>& items) {
    std::string out = "{";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out.push_back(',');
        out.push_back('"');
        for (char c : items[i]) {
            if (c == '"' || c == '\\') out.push_back('\\');
            out.push_back(c);
        }
        out.push_back('"');
    }
    out.push_back('}');
    return out;
}

Param Param::json(std::string text) {
    // jsonb's binary form: a version byte, then the text.
    std::string data;
    data.reserve(text.size() + 1);
    data.push_back('\1');
    data += text;
    return Param(oid::kJsonb, 1, std::move(data));
}

}  // namespace kelto::pg
