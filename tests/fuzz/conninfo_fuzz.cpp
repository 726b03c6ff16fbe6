// Connection strings (postgresql:// URIs and key=value text) into the secret
// finder. Whatever it finds must be gone from the string after redaction.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/url_redaction.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto secrets = kelto::connection_string_secrets(text);
    const std::string redacted = kelto::redact_connection_string(std::string(text), text);
    for (const auto& s : secrets) {
        // A secret made of the mask's own characters can reappear out of masks.
        if (s.empty() || s.find('*') != std::string::npos) continue;
        FUZZ_CHECK(redacted.find(s) == std::string::npos);
    }
    return 0;
}
