// The names the filesystem blob store gives its files under the root, and the
// checks that keep it to those names: object files are "xx/<32 hex>", where xx
// repeats the first two characters, and "<32 hex>.tmp" while being written.
// Only names of this exact shape are ever opened or removed, so a bad stored
// reference or a foreign file in the root can never be touched.
// Pure functions; callable from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace kelto::fs_layout {

inline constexpr std::size_t kNameHexDigits = 32;
inline constexpr std::string_view kTempSuffix = ".tmp";

// A fresh reference "xx/<32 hex>" from a random version-4 UUID (lowercase hex,
// no hyphens). Fails: Backend "blob filesystem error" when the random source fails.
Result<std::string> new_data_ref();

// `count` fresh references in one shard directory (the first's, random), for
// files made together: each keeps 120 random bits. Fails as new_data_ref.
Result<std::vector<std::string>> new_data_refs_in_one_shard(std::size_t count);

// Whether `ref` has exactly the shape new_data_ref makes (lowercase hex only).
bool is_data_ref(std::string_view ref) noexcept;

// Whether `name` can be one of the store's sub-directories: two lowercase hex digits.
bool is_shard_dir_name(std::string_view name) noexcept;

// Whether `name`, found in the sub-directory `dir`, is one of the store's
// object or temporary files: 32 lowercase hex digits beginning with `dir`,
// optionally followed by ".tmp".
bool is_store_file_name(std::string_view dir, std::string_view name) noexcept;

}  // namespace kelto::fs_layout
