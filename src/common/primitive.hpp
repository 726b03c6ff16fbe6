// The eight primitives: metric label, report row and configuration key.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kelto {

enum class Primitive : std::uint8_t { Kv = 0, Queue = 1, Blob = 2, Auth = 3, Config = 4, Ratelimit = 5, Schedule = 6, Pubsub = 7 };

inline constexpr std::array kAllPrimitives = {
    Primitive::Kv,     Primitive::Queue,     Primitive::Blob,     Primitive::Auth,
    Primitive::Config, Primitive::Ratelimit, Primitive::Schedule, Primitive::Pubsub};

constexpr std::string_view primitive_name(Primitive p) noexcept {
    constexpr auto names = std::to_array<std::string_view>(
        {"kv", "queue", "blob", "auth", "config", "ratelimit", "schedule", "pubsub"});  // in Primitive's order
    static_assert(names.size() == kAllPrimitives.size());
    return names[static_cast<std::size_t>(p)];
}

// The primitive an interface serves, so the client can hand each interface
// out typed: each interface header specialises it, e.g.
//   template <> inline constexpr Primitive primitive_of<KvStore> = Primitive::Kv;
template <class Interface>
inline constexpr Primitive primitive_of = Interface::this_interface_has_no_primitive_of_specialisation;

constexpr std::optional<Primitive> primitive_from_name(std::string_view name) noexcept {
    for (auto p : kAllPrimitives)
        if (primitive_name(p) == name) return p;
    return std::nullopt;
}

}  // namespace kelto
