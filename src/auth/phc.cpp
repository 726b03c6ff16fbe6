/*
 * Reads and writes PHC strings. parse_phc splits the text on '$' and takes fields in a fixed
 * order: identifier, an optional v= field, an optional parameter list recognised by containing
 * '=', then an optional salt and hash. It refuses anything left over. encode_phc writes the same
 * fields back in that order. The Base64 pair uses the standard alphabet without padding, and
 * decimal parsing defers to parse_canonical_decimal with a 32-bit ceiling.
 */
#include "auth/phc.hpp"

#include <array>

#include "common/decimal.hpp"

namespace kelto::auth {
namespace {

// A character's index in this string is its 6-bit value; b64_value computes the inverse by
// character range.
constexpr char kB64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int b64_value(char c) noexcept {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

bool is_id_char(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }
// Parameter values allow Base64 characters, '.' and '-', but never '=' or ',', so they cannot blur
// the pair boundaries.
bool is_value_char(char c) noexcept { return b64_value(c) >= 0 || c == '.' || c == '-'; }

// Keeps empty pieces: "a$$b" gives "a", "" and "b", and a trailing separator gives an empty last
// piece, which lets parse_phc refuse empty fields.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        auto pos = s.find(sep, start);
        if (pos == std::string_view::npos) {
            out.push_back(s.substr(start));
            return out;
        }
        out.push_back(s.substr(start, pos - start));
        start = pos + 1;
    }
}

Error fault(std::string text) { return Error::invalid(std::move(text)); }

}  // namespace

std::string b64_encode(std::span<const unsigned char> bytes) {
    std::string out;
    // Unpadded length is ceil(4n/3): 16 bytes reserve 22 characters, 32 bytes 43.
    out.reserve((bytes.size() * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out.push_back(kB64Alphabet[(n >> 18) & 63]);
        out.push_back(kB64Alphabet[(n >> 12) & 63]);
        out.push_back(kB64Alphabet[(n >> 6) & 63]);
        out.push_back(kB64Alphabet[n & 63]);
    }
    std::size_t rest = bytes.size() - i;
    // One leftover byte gives two characters (12 bits, the last four zero); two leftover bytes
    // give three characters (18 bits, the last two zero).
    if (rest == 1) {
        std::uint32_t n = std::uint32_t{bytes[i]} << 16;
        out.push_back(kB64Alphabet[(n >> 18) & 63]);
        out.push_back(kB64Alphabet[(n >> 12) & 63]);
    } else if (rest == 2) {
        std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
        out.push_back(kB64Alphabet[(n >> 18) & 63]);
        out.push_back(kB64Alphabet[(n >> 12) & 63]);
        out.push_back(kB64Alphabet[(n >> 6) & 63]);
    }
    return out;
}

std::optional<ByteVec> b64_decode(std::string_view text) {
    // A 4n+1 length leaves a single 6-bit group, too few for another byte.
    if (text.size() % 4 == 1) return std::nullopt;
    ByteVec out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        int v = b64_value(c);
        if (v < 0) return std::nullopt;
        // Older bits shift out of the 32-bit accumulator; only the low bits+8 are ever read, so it
        // never needs clearing. "AA" yields one zero byte with four zero bits left over, while
        // "AB" leaves 0001 and is refused below.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<unsigned char>((acc >> bits) & 0xff));
        }
    }
    // Leftover bits must be zero, or two texts would decode to the same bytes.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

Result<PhcString> parse_phc(std::string_view text) {
    if (text.empty()) return fault("empty string");
    if (text[0] != '$') return fault("does not start with '$'");
    // Splitting after the leading '$' means "$argon2id$$..." yields an empty field, which the loop
    // below refuses.
    auto fields = split(text.substr(1), '$');
    for (auto f : fields)
        if (f.empty()) return fault("empty field");

    PhcString out;
    std::size_t i = 0;
    auto id = fields[i++];
    if (id.size() > 32) return fault("algorithm identifier is too long");
    for (char c : id)
        if (!is_id_char(c)) return fault("invalid character in algorithm identifier");
    out.id = std::string(id);

    // The version is recognised only directly after the identifier.
    if (i < fields.size() && fields[i].substr(0, 2) == "v=") {
        auto v = parse_phc_decimal(fields[i].substr(2));
        if (!v) return fault("invalid version field");
        out.version = *v;
        ++i;
    }
    // A field is the parameter list exactly when it contains '='; Base64 text never contains '=',
    // so a salt cannot be mistaken for it.
    if (i < fields.size() && fields[i].find('=') != std::string_view::npos) {
        for (auto pair : split(fields[i], ',')) {
            auto eq = pair.find('=');
            if (eq == std::string_view::npos) return fault("parameter without '='");
            auto name = pair.substr(0, eq), value = pair.substr(eq + 1);
            if (name.empty() || name.size() > 32) return fault("invalid parameter name");
            for (char c : name)
                if (!is_id_char(c)) return fault("invalid parameter name");
            if (value.empty()) return fault("empty parameter value");
            for (char c : value)
                if (!is_value_char(c)) return fault("invalid character in parameter value");
            // Names are not deduplicated here; parse_argon2_params refuses repeats.
            out.params.emplace_back(std::string(name), std::string(value));
        }
        ++i;
    }
    // Fields after the parameters are positional: the first is the salt, the second the hash
    // output.
    if (i < fields.size()) {
        auto salt = b64_decode(fields[i++]);
        if (!salt) return fault("salt is not valid base64");
        out.salt = std::move(*salt);
    }
    if (i < fields.size()) {
        auto hash = b64_decode(fields[i++]);
        if (!hash) return fault("hash output is not valid base64");
        out.hash = std::move(*hash);
    }
    if (i < fields.size()) return fault("unexpected field after the hash output");
    return out;
}

std::string encode_phc(const PhcString& phc) {
    std::string out = "$" + phc.id;
    if (phc.version) out += "$v=" + std::to_string(*phc.version);
    if (!phc.params.empty()) {
        out += '$';
        for (std::size_t i = 0; i < phc.params.size(); ++i) {
            if (i) out += ',';
            out += phc.params[i].first + "=" + phc.params[i].second;
        }
    }
    // The hash is written only after a salt, so a PhcString with a hash but no salt loses its hash
    // here.
    if (phc.salt) {
        out += "$" + b64_encode(*phc.salt);
        if (phc.hash) out += "$" + b64_encode(*phc.hash);
    }
    return out;
}

// parse_canonical_decimal refuses anything above UINT32_MAX, so the cast cannot truncate.
std::optional<std::uint32_t> parse_phc_decimal(std::string_view s) {
    auto v = parse_canonical_decimal(s, UINT32_MAX);
    if (!v) return std::nullopt;
    return static_cast<std::uint32_t>(*v);
}

}  // namespace kelto::auth
