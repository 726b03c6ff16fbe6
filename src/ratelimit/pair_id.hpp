// One text naming a (bucket, key) pair, for maps of pairs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelto {

// The bucket's length first, so ("a", "bc") and ("ab", "c") never meet. Pure.
inline std::string pair_id(std::string_view bucket, std::string_view key) {
    std::string out;
    out.reserve(8 + bucket.size() + key.size());
    const std::uint64_t n = bucket.size();
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
    out += bucket;
    out += key;
    return out;
}

}  // namespace kelto
