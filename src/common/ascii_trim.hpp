#pragma once
// Trimming for text that comes from programs and files we drive ourselves
// (libpq messages, initdb output, password files): ASCII white space only.
// User-facing values go through the Unicode-aware trimming of the config
// layer instead.
#include <string>
#include <string_view>

namespace kelto {

inline std::string_view trim_ascii_space(std::string_view s) noexcept {
    constexpr std::string_view kSpace = " \t\r\n\f\v";
    auto b = s.find_first_not_of(kSpace);
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(kSpace);
    return s.substr(b, e - b + 1);
}

inline std::string trimmed_ascii(std::string_view s) { return std::string(trim_ascii_space(s)); }

}  // namespace kelto
