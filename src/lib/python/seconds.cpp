#include "lib/python/seconds.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <string>

namespace kelto::py {

Result<Duration> seconds_to_duration(std::string_view name, double seconds) {
    constexpr double kTwoPow64 = 18446744073709551616.0;
    constexpr double kTwoPow52 = 4503599627370496.0;
    constexpr double kTwoPowMinus31 = 1.0 / 2147483648.0;
    // NaN fails every comparison, so test for acceptance, not refusal.
    if (!(seconds >= 0.0 && seconds < kTwoPow64)) {
        std::string message(name);
        message += " must be a non-negative number of seconds";
        return Error::invalid(std::move(message));
    }
    if (seconds < kTwoPowMinus31) return Duration::zero();  // -0.0 and subnormals included
    if (seconds >= kTwoPow52) return Duration::seconds(static_cast<std::uint64_t>(seconds));

    // seconds = mantissa * 2^-shift exactly, with 1 <= shift <= 83 here.
    const auto bits = std::bit_cast<std::uint64_t>(seconds);
    const int biased = static_cast<int>((bits >> 52) & 0x7FF);  // normal: seconds >= 2^-31
    const std::uint64_t mantissa = (bits & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52);
    const int shift = 1075 - biased;  // 1023 bias + 52 fraction bits
    const std::uint64_t whole = shift >= 64 ? 0 : mantissa >> shift;
    using u128 = unsigned __int128;
    const u128 fraction = shift >= 64 ? u128{mantissa} : u128{mantissa & ((std::uint64_t{1} << shift) - 1)};
    const u128 scaled = fraction * 1'000'000'000u;  // < 2^53 * 2^30: fits easily
    std::uint64_t nanos = static_cast<std::uint64_t>(scaled >> shift);
    const u128 remainder = scaled & ((u128{1} << shift) - 1);
    const u128 half = u128{1} << (shift - 1);
    if (remainder > half || (remainder == half && (nanos & 1u) != 0)) ++nanos;
    return Duration::from_parts(whole, nanos);  // 10^9 ns carries into the seconds
}

}  // namespace kelto::py
