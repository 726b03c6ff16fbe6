/*
 * Validates UTF-8 by hand and reads environment variables through it: env_lookup turns away names
 * that getenv could misread, copies the value, and reports any value that fails is_valid_utf8 as
 * unset.
 */
#include "common/env.hpp"

#include <cstdlib>

namespace kelto {

bool is_valid_utf8(std::string_view s) noexcept {
    std::size_t i = 0;
    const auto n = s.size();
    while (i < n) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) { ++i; continue; }
        std::size_t len;
        std::uint32_t cp;
        // A byte of the form 10xxxxxx, or 0xF8 and above, cannot start a sequence and fails at
        // once.
        if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
        else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
        else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
        else return false;
        // A sequence cut short by the end of the string fails before any byte past the end is
        // read.
        if (i + len > n) return false;
        for (std::size_t k = 1; k < len; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates and values beyond U+10FFFF are not UTF-8.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return false;
        // For example, ED A0 80 decodes to U+D800 (a surrogate) and fails here, while C0 80
        // decodes to 0 in two bytes and has already failed as overlong.
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

std::optional<std::string> env_lookup(std::string_view name) {
    if (name.empty() || name.find('=') != std::string_view::npos || name.find('\0') != std::string_view::npos)
        return std::nullopt;
    // Copied so that getenv gets a NUL-terminated name.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    std::string out(value);
    if (!is_valid_utf8(out)) return std::nullopt;
    return out;
}

}  // namespace kelto
