// Value types shared by parameters and row readers, the type OIDs we send and
// accept, and the big-endian wire encodings of PostgreSQL's binary format.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "common/uuid.hpp"

namespace kelto::pg {

using Oid = unsigned int;  // same width as libpq's Oid

using kelto::Uuid;
// A point in time with PostgreSQL's resolution, in UTC.
using Timestamp = std::chrono::sys_time<std::chrono::microseconds>;

namespace oid {
inline constexpr Oid kUnknown = 0;  // let the server infer the parameter's type
inline constexpr Oid kBool = 16;
inline constexpr Oid kBytea = 17;
inline constexpr Oid kName = 19;
inline constexpr Oid kInt8 = 20;
inline constexpr Oid kInt2 = 21;
inline constexpr Oid kInt4 = 23;
inline constexpr Oid kText = 25;
inline constexpr Oid kJson = 114;
inline constexpr Oid kFloat4 = 700;
inline constexpr Oid kFloat8 = 701;
inline constexpr Oid kUnknownLiteral = 705;
inline constexpr Oid kBpchar = 1042;
inline constexpr Oid kVarchar = 1043;
inline constexpr Oid kTimestamp = 1114;
inline constexpr Oid kTimestamptz = 1184;
inline constexpr Oid kUuid = 2950;
inline constexpr Oid kJsonb = 3802;
}  // namespace oid

// Microseconds between the Unix epoch and PostgreSQL's epoch (2000-01-01 UTC).
inline constexpr std::int64_t kPgEpochOffsetMicros = 946'684'800LL * 1'000'000LL;

namespace wire {

inline void put_u64(std::string& out, std::uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}
inline void put_u32(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}
inline std::uint64_t get_u64(std::string_view in) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<std::uint8_t>(in[i]);
    return v;
}
inline std::uint32_t get_u32(std::string_view in) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<std::uint8_t>(in[i]);
    return v;
}
inline std::uint16_t get_u16(std::string_view in) {
    return static_cast<std::uint16_t>((static_cast<std::uint8_t>(in[0]) << 8) | static_cast<std::uint8_t>(in[1]));
}

}  // namespace wire

// The 36-character lowercase text form (8-4-4-4-12). Never fails.
std::string uuid_to_string(const Uuid& id);

}  // namespace kelto::pg
