/*
 * Makes and checks the store's file references: a random UUID's 32 lowercase hex digits become
 * "xx/<name>", where xx is the name's own first two digits, and the predicates accept only that
 * exact shape or the temporary name beside it.
 */
#include "blob/fs_layout.hpp"

#include <span>

#include "blob/fs_errors.hpp"
#include "common/hex.hpp"
#include "common/uuid.hpp"

namespace kelto::fs_layout {
namespace {

// True for an empty string; every caller checks the length before relying on this.
bool is_lower_hex(std::string_view s) noexcept {
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace

namespace {

std::string ref_of_uuid(const Uuid& u) {
    const std::string name = hex_lower(std::span<const unsigned char>(u));
    std::string ref = name.substr(0, 2);
    ref.push_back('/');
    ref += name;
    return ref;
}

Error random_source_failed() {
    return blob_fs_error(std::make_error_code(std::errc::io_error), "random source failed");
}

}  // namespace

Result<std::string> new_data_ref() {
    auto u = random_uuid_v4();
    if (!u) return random_source_failed();
    return ref_of_uuid(*u);
}

Result<std::vector<std::string>> new_data_refs_in_one_shard(std::size_t count) {
    std::vector<std::string> refs;
    refs.reserve(count);
    unsigned char shard = 0;
    for (std::size_t i = 0; i < count; ++i) {
        auto u = random_uuid_v4();
        if (!u) return random_source_failed();
        // Every UUID's first byte, and so its first two hex digits, is set to the first UUID's, so
        // all the refs land in one shard directory; a count of 0 gives an empty vector.
        if (i == 0) shard = (*u)[0];
        (*u)[0] = shard;  // 120 random bits remain
        refs.push_back(ref_of_uuid(*u));
    }
    return refs;
}

bool is_shard_dir_name(std::string_view name) noexcept { return name.size() == 2 && is_lower_hex(name); }

// The length is fixed at 35, so a ".tmp" name never passes here, although is_store_file_name on
// its own would accept it.
bool is_data_ref(std::string_view ref) noexcept {
    return ref.size() == 3 + kNameHexDigits && ref[2] == '/' && is_shard_dir_name(ref.substr(0, 2)) &&
           is_store_file_name(ref.substr(0, 2), ref.substr(3));
}

bool is_store_file_name(std::string_view dir, std::string_view name) noexcept {
    if (name.size() == kNameHexDigits + kTempSuffix.size() && name.ends_with(kTempSuffix))
        name.remove_suffix(kTempSuffix.size());
    return name.size() == kNameHexDigits && is_lower_hex(name) && dir.size() == 2 && name.starts_with(dir);
}

}  // namespace kelto::fs_layout
