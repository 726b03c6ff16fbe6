#include "common/uuid.hpp"

#include <cstring>
#include <span>

#include "common/fork_generation.hpp"
#include "common/hex.hpp"
#include "common/random.hpp"

namespace kelto {
namespace {

constexpr bool is_hyphen_position(std::size_t i) noexcept { return i == 8 || i == 13 || i == 18 || i == 23; }

// Random bytes drawn a block at a time: one system call per 32 ids instead
// of one per id, which was a tenth of an in-memory enqueue. The block is the
// thread's own, so no lock; a child of fork() throws away the block its
// parent's thread left it, or both would hand out the same ids.
struct RandomBlock {
    std::array<unsigned char, 512> bytes{};
    std::size_t used = bytes.size();
    std::uint64_t generation = 0;
};
thread_local RandomBlock t_random;

}  // namespace

Result<Uuid> random_uuid_v4() {
    RandomBlock& block = t_random;
    if (block.used + sizeof(Uuid) > block.bytes.size() || block.generation != fork_generation()) {
        if (auto filled = fill_random(block.bytes); !filled) return std::move(filled).error();
        block.used = 0;
        block.generation = fork_generation();
    }
    Uuid id;
    std::memcpy(id.data(), block.bytes.data() + block.used, id.size());
    // Handed out once: the block keeps no copy of an id (or a lease token).
    std::memset(block.bytes.data() + block.used, 0, id.size());
    block.used += id.size();
    id[6] = static_cast<std::uint8_t>((id[6] & 0x0f) | 0x40);  // version 4
    id[8] = static_cast<std::uint8_t>((id[8] & 0x3f) | 0x80);  // RFC 4122 variant
    return id;
}

std::array<char, kUuidTextChars> uuid_chars(const Uuid& id) noexcept {
    std::array<char, kUuidTextChars> out;
    const std::span<const unsigned char> bytes(id);
    char* at = out.data();
    // 8-4-4-4-12 hex digits: groups of 4, 2, 2, 2 and 6 bytes.
    std::size_t from = 0;
    for (std::size_t group : {4u, 2u, 2u, 2u, 6u}) {
        if (from) *at++ = '-';
        write_hex_lower(bytes.subspan(from, group), at);
        at += 2 * group;
        from += group;
    }
    return out;
}

std::string uuid_text(const Uuid& id) {
    const auto chars = uuid_chars(id);
    return std::string(chars.data(), chars.size());
}

std::optional<Uuid> parse_uuid(std::string_view text) noexcept {
    if (text.size() != kUuidTextChars) return std::nullopt;
    Uuid out{};
    std::size_t nibble = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (is_hyphen_position(i)) {
            if (text[i] != '-') return std::nullopt;
            continue;
        }
        const int v = hex_digit_value(text[i]);
        if (v < 0) return std::nullopt;
        auto& byte = out[nibble / 2];
        byte = static_cast<std::uint8_t>(byte << 4 | v);
        ++nibble;
    }
    return out;
}

}  // namespace kelto
