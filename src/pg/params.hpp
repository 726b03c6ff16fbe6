// Statement parameters. Every parameter travels with an explicit length, so a
// NUL byte is never cut off silently:
// - text goes in text format with its type left to the server (so one text
//   value can fill a text, jsonb, timestamptz, ... parameter); PostgreSQL
//   rejects NUL in text, and we refuse it before sending;
// - bytes (bytea), integers, floats, booleans, UUIDs and timestamps go in
//   binary format with their type fixed.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "pg/pg_types.hpp"

namespace kelto::pg {

class Param {
public:
    // Text (type inferred by the server). Implicit so `{key, value}` reads naturally.
    Param(std::string text) : oid_(oid::kUnknown), format_(0), data_(std::move(text)) {}  // NOLINT
    Param(std::string_view text) : Param(std::string(text)) {}                            // NOLINT
    Param(const char* text) : Param(std::string(text)) {}                                  // NOLINT
    Param(bool v) : oid_(oid::kBool), format_(1), data_(1, v ? '\1' : '\0') {}           // NOLINT
    Param(double v);                                                                       // NOLINT
    // Integers up to 32 bits go as int4, wider ones as int8. Unsigned 64-bit
    // values would not fit in every case: convert them explicitly.
    template <std::integral I>
        requires(!std::same_as<I, bool>)
    Param(I v) {  // NOLINT
        static_assert(std::is_signed_v<I> || sizeof(I) < 8, "convert unsigned 64-bit values explicitly");
        if constexpr (sizeof(I) < 4 || (sizeof(I) == 4 && std::is_signed_v<I>)) {
            set_int(oid::kInt4, static_cast<std::int32_t>(v));
        } else {
            set_int(oid::kInt8, static_cast<std::int64_t>(v));
        }
    }
    // An absent value is SQL NULL.
    template <typename T>
    Param(std::optional<T> v) : Param(v ? Param(std::move(*v)) : null()) {}  // NOLINT

    static Param null() { Param p{std::string()}; p.null_ = true; return p; }
    static Param text(std::string text) { return Param(std::move(text)); }
    static Param bytes(std::string data);                    // bytea; any bytes, NUL included
    static Param bytes(std::optional<std::string> data);     // bytea or NULL
    static Param int64(std::int64_t v);
    static Param uuid(const Uuid& id);
    static Param timestamp(Timestamp t);                      // timestamptz
    static Param json(std::string text);                      // json text, sent typed as jsonb

    Oid type() const noexcept { return oid_; }
    int format() const noexcept { return format_; }  // 0 text, 1 binary
    bool is_null() const noexcept { return null_; }
    const std::string& data() const noexcept { return data_; }

private:
    Param(Oid oid, int format, std::string data) : oid_(oid), format_(format), data_(std::move(data)) {}
    void set_int(Oid oid, std::int32_t v);
    void set_int(Oid oid, std::int64_t v);

    Oid oid_ = oid::kUnknown;
    int format_ = 0;
    bool null_ = false;
    std::string data_;
};

using Params = std::vector<Param>;

// Params from a list of values: params(key, Param::bytes(v), 5).
template <class... P>
Params params(P&&... p) {
    return Params{Param(std::forward<P>(p))...};
}

// PostgreSQL's text form of a text array: every item quoted and escaped.
std::string text_array_literal(const std::vector<std::string>& items);

// True when P... is a single Params (so the variadic query overloads step aside).
template <class... P>
inline constexpr bool is_params_list_v = sizeof...(P) == 1 && (std::same_as<std::remove_cvref_t<P>, Params> && ...);

}  // namespace kelto::pg
