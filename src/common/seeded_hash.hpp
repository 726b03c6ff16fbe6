// A keyed string hash (SipHash-1-3) for maps whose keys come from callers: with
// a seed drawn per map, nobody can pick keys that all land in one slot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kelto {

class SeededHash {
public:
    // A hash with a fresh seed from the operating system's random source.
    SeededHash();
    SeededHash(std::uint64_t k0, std::uint64_t k1) noexcept : k0_(k0), k1_(k1) {}

    // Pure given the seed; any thread.
    std::size_t operator()(std::string_view bytes) const noexcept;

private:
    std::uint64_t k0_;
    std::uint64_t k1_;
};

}  // namespace kelto
