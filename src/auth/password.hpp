// Argon2 password hashing: the baseline parameters, the blocking hash and
// verify steps, and the rehash rule. The blocking functions compute for tens
// of milliseconds and allocate the memory cost; run them on the blocking
// pool (PasswordHasher does). All functions are thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "auth/phc.hpp"
#include "common/error.hpp"

namespace kelto::auth {

enum class Argon2Type : std::uint8_t { D, I, Id };

struct Argon2Params {
    std::uint32_t m_cost;  // KiB
    std::uint32_t t_cost;  // passes
    std::uint32_t p_cost;  // lanes
    bool operator==(const Argon2Params&) const = default;
};

// What hash_password always produces: Argon2id v19, m=19456 t=2 p=1, 16-byte
// salt, 32-byte output; fills in parameters a stored hash leaves out.
inline constexpr Argon2Params argon2_default_params{19456, 2, 1};
inline constexpr std::uint32_t kArgon2Version = 19;
inline constexpr std::size_t kSaltBytes = 16;
inline constexpr std::size_t kOutputBytes = 32;

// Ceilings on what a stored hash may ask verification to spend. Beyond them
// verification refuses the hash with an error naming the ceiling: a planted
// string must not make us allocate gigabytes or spin for minutes, and a real
// user's hash made elsewhere with larger costs must not fail silently.
inline constexpr std::uint32_t kMaxVerifyMemoryKib = 1u << 20;            // 1 GiB
inline constexpr std::uint32_t kMaxVerifyTimeCost = 32;                   // passes
inline constexpr std::uint64_t kMaxVerifyWorkKib = 4ull << 20;            // m * t: 4 GiB worth of passes
inline constexpr std::uint32_t kMaxVerifyParallelism = 64;                // lanes
inline constexpr std::size_t kMinSaltBytes = 8, kMaxSaltBytes = 64;       // Argon2's floor; our ceiling
inline constexpr std::size_t kMinOutputBytes = 4, kMaxOutputBytes = 64;   // Argon2's floor; our ceiling

// A PHC string read as an Argon2 hash. Salt and output may be absent.
struct Argon2Hash {
    Argon2Type type;
    std::uint32_t version;  // 16 or 19
    Argon2Params params;
    std::optional<ByteVec> salt;
    std::optional<ByteVec> output;
};

// Fails with Invalid (description only, no prefix) on an identifier other
// than argon2d/argon2i/argon2id, a version other than 16 or 19 (absent = 19),
// or parameters that are unknown, repeated, not decimal, or outside what
// Argon2 defines (t >= 1, 1 <= p <= 2^24-1, m >= 8p). Missing m/t/p take the
// baseline. Pure.
Result<Argon2Hash> parse_argon2_hash(std::string_view phc);
// Parameters only (the rehash rule reads them without the version).
Result<Argon2Params> parse_argon2_params(const PhcString& phc);
// The first verification ceiling the hash passes, as "t is 40; max is 32",
// checked in the order t, p, m, m*t, salt length, output length (lengths
// only when present); nothing when it is within all of them. Pure.
std::optional<std::string> argon2_ceiling_passed(const Argon2Params& params, std::optional<std::size_t> salt_bytes,
                                                 std::optional<std::size_t> output_bytes);

// Hashes with the baseline and a fresh random salt; returns the 97-character
// PHC string. Fails with Backend "argon2 hashing failed: ..." when Argon2
// reports an error, or "hash task failed: ..." when the random source fails
// or memory runs out. Blocking.
Result<std::string> hash_password_blocking(std::string password);
// True when `password` matches `stored`; false on a mismatch or a hash
// without salt or output. Fails with Invalid "malformed password hash: ..."
// for what parse_argon2_hash refuses, Invalid "password hash exceeds a
// verification ceiling: ..." (nothing computed) for one beyond the ceilings
// above, Backend "argon2 verification failed" when Argon2 reports an error,
// and "verify task failed: ..." when memory runs out. Blocking.
Result<bool> verify_password_blocking(std::string password, std::string stored);
// True when `stored` should be replaced by a fresh hash_password result: it
// does not parse, is not argon2id, has invalid parameters, passes a
// verification ceiling (it cannot be verified here), or has m/t below the
// baseline. Version is not compared, nor lengths within the ceilings. Never
// fails, no I/O.
bool needs_rehash(std::string_view stored) noexcept;

}  // namespace kelto::auth
