/*
 * Builds and strips "ns:" key prefixes, and derives SHA-256 hex digests, their 16-character short
 * form and channel names from them.
 */
#include "common/keys.hpp"

#include <openssl/sha.h>

#include <array>

namespace kelto {

std::string namespaced_key(std::string_view ns, std::string_view key) {
    if (ns.empty()) return std::string(key);
    std::string out;
    out.reserve(ns.size() + 1 + key.size());
    out.append(ns).push_back(':');
    out.append(key);
    return out;
}

std::string strip_namespace(std::string_view ns, std::string_view stored) {
    // With ns "app", "app:x" gives "x" and "app:" gives "". "apple" stays whole because its fourth
    // character is not ':'.
    if (!ns.empty() && stored.size() > ns.size() && stored.substr(0, ns.size()) == ns && stored[ns.size()] == ':')
        return std::string(stored.substr(ns.size() + 1));
    return std::string(stored);
}

std::string sha256_hex(std::string_view bytes) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
    return hex_lower(digest);
}

std::string short_hash(std::string_view bytes) { return sha256_hex(bytes).substr(0, 16); }

// 6 + 32 = 38 characters, all lowercase letters, digits or '_'.
std::string listen_channel_name(std::string_view topic) { return "kelto_" + sha256_hex(topic).substr(0, 32); }

}  // namespace kelto
