#include "common/url_redaction.hpp"

#include <algorithm>
#include <cctype>

#include "common/hex.hpp"

namespace kelto {
namespace {

// Decodes the valid %XX escapes and keeps everything else as it stands.
std::string lenient_percent_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            int hi = hex_digit_value(s[i + 1]), lo = hex_digit_value(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

bool is_secret_key(std::string_view key) { return key == "password" || key == "sslpassword"; }

void add_secret(std::vector<std::string>& out, std::string_view value) {
    if (value.empty()) return;
    out.emplace_back(value);
    std::string decoded = lenient_percent_decode(value);
    if (decoded != value && !decoded.empty()) out.push_back(std::move(decoded));
    // A password with unescaped delimiters is split by the parser, which may
    // then quote a piece of it (as a port or a host name, say). Pieces too
    // short to give the password away are left, or messages would lose
    // every such letter.
    std::size_t start = 0;
    for (std::size_t i = 0; i <= value.size(); ++i) {
        if (i == value.size() || std::string_view("/?#@&=,:").find(value[i]) != std::string_view::npos) {
            if (i - start >= 4 && i - start < value.size()) out.emplace_back(value.substr(start, i - start));
            start = i + 1;
        }
    }
}

bool starts_with_ci(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
    return true;
}

void uri_secrets(std::string_view uri, std::size_t after_scheme, std::vector<std::string>& out) {
    std::string_view rest = uri.substr(after_scheme);
    // The user information as libpq reads it (up to the first '@' before any
    // '/') and as a person wrote it (up to the last '@').
    for (std::size_t at : {rest.find_first_of("@/"), rest.rfind('@')}) {
        if (at == std::string_view::npos || rest[at] != '@') continue;
        std::string_view userinfo = rest.substr(0, at);
        if (auto colon = userinfo.find(':'); colon != std::string_view::npos) add_secret(out, userinfo.substr(colon + 1));
    }
    // Query parameters: ...?password=...&sslpassword=...
    auto query = rest.find('?');
    while (query != std::string_view::npos) {
        std::string_view tail = rest.substr(query + 1);
        auto amp = tail.find('&');
        std::string_view pair = tail.substr(0, amp);
        auto eq = pair.find('=');
        if (eq != std::string_view::npos && is_secret_key(lenient_percent_decode(pair.substr(0, eq))))
            add_secret(out, pair.substr(eq + 1));
        query = amp == std::string_view::npos ? std::string_view::npos : query + 1 + amp;
    }
}

// key = value pairs; values bare or in single quotes with backslash escapes.
void keyword_secrets(std::string_view text, std::vector<std::string>& out) {
    std::size_t i = 0;
    auto skip_space = [&] {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    };
    while (i < text.size()) {
        skip_space();
        std::size_t key_start = i;
        while (i < text.size() && text[i] != '=' && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        std::string_view key = text.substr(key_start, i - key_start);
        skip_space();
        if (i >= text.size() || text[i] != '=') {
            if (i == key_start) ++i;
            continue;
        }
        ++i;
        skip_space();
        std::string raw, unquoted;
        if (i < text.size() && text[i] == '\'') {
            std::size_t start = i++;
            while (i < text.size() && text[i] != '\'') {
                if (text[i] == '\\' && i + 1 < text.size()) ++i;
                unquoted.push_back(text[i++]);
            }
            if (i < text.size()) ++i;
            raw.assign(text.substr(start, i - start));
        } else {
            std::size_t start = i;
            while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
            raw.assign(text.substr(start, i - start));
            unquoted = raw;
        }
        if (is_secret_key(key)) {
            add_secret(out, raw);
            add_secret(out, unquoted);
            // An unterminated quote swallows the rest of the text.
            if (!raw.empty() && raw.front() == '\'') add_secret(out, std::string_view(raw).substr(1));
        }
    }
}

}  // namespace

std::vector<std::string> connection_string_secrets(std::string_view conninfo) {
    std::vector<std::string> out;
    for (std::string_view scheme : {"postgresql://", "postgres://"}) {
        if (starts_with_ci(conninfo, scheme)) {
            uri_secrets(conninfo, scheme.size(), out);
            return out;
        }
    }
    keyword_secrets(conninfo, out);
    return out;
}

std::string redact_secrets(std::string text, const std::vector<std::string>& secrets) {
    // Every occurrence of every secret is found in the original text before
    // anything is replaced, and each run of covered bytes becomes one mask.
    // Replacing secret by secret instead scans the masks already inserted: a
    // secret made of '*' then multiplies every earlier mask, once per copy
    // of it in the list, and two overlapping secrets leave a piece of one.
    std::vector<int> depth(text.size() + 1, 0);  // +1 where a match starts, -1 past its end
    bool any = false;
    for (const auto& secret : secrets) {
        if (secret.empty()) continue;
        for (std::size_t pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + 1)) {
            ++depth[pos];
            --depth[pos + secret.size()];
            any = true;
        }
    }
    if (!any) return text;
    std::string out;
    out.reserve(text.size());
    int covered = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool was_covered = covered > 0;
        covered += depth[i];
        if (covered == 0) {
            out.push_back(text[i]);
        } else if (!was_covered) {
            out += kRedacted;
        }
    }
    return out;
}

}  // namespace kelto
