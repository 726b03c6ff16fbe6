/*
 * Parses and splits migration SQL. parse_migration reads an @transactional setting from the
 * leading comment lines and stores the trimmed text, which checksum() hashes. Trimming also
 * removes the multi-byte white space listed below. split_sql_statements walks the SQL through a
 * small state machine, cutting at semicolons that sit outside quotes, dollar quotes and comments.
 * The embedded list is built from texts compiled in through an include file of macro entries.
 */
#include "pg/migrations/migration.hpp"

#include <array>
#include <cstdint>

#include "common/keys.hpp"

namespace kelto::pg {
namespace {

// Each entry of the include file becomes a constexpr char array named k_<name>, which the embedded
// list refers to by name.
#define KELTO_MIGRATION_TEXT(name, ...) constexpr char k_##name[] = __VA_ARGS__;
#include "migration_texts.inc"
#undef KELTO_MIGRATION_TEXT

// Unicode white space in UTF-8, as far as it can appear around a SQL text.
std::size_t white_space_len(std::string_view s, std::size_t i, bool backwards) {
    static constexpr auto kMultiByte = std::to_array<std::string_view>({
        "\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82", "\xe2\x80\x83",
        "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89",
        "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"});
    // Forwards, it matches at s[i]; backwards, it matches bytes ending just before i. It returns
    // the length matched, or 0. Callers keep i inside the text, as trim does with b < e.
    if (!backwards) {
        char c = s[i];
        // ASCII white space: the space and the control characters from tab through carriage
        // return.
        if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
        for (auto ws : kMultiByte)
            if (s.substr(i, ws.size()) == ws) return ws.size();
    } else {
        char c = s[i - 1];
        if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
        for (auto ws : kMultiByte)
            if (i >= ws.size() && s.substr(i - ws.size(), ws.size()) == ws) return ws.size();
    }
    return 0;
}

// Multi-byte white space is removed whole, so trimming never cuts a UTF-8 sequence in two.
std::string_view trim(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e) {
        auto n = white_space_len(s, b, false);
        if (n == 0) break;
        b += n;
    }
    while (e > b) {
        auto n = white_space_len(s, e, true);
        if (n == 0) break;
        e -= n;
    }
    return s.substr(b, e - b);
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Splits into lines at '\n', dropping a '\r' before it.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    // Using <= yields a final empty line after a trailing '\n'. For example, "a\r\nb\n" gives "a",
    // "b", "", and "" gives one empty line.
    while (start <= text.size()) {
        auto nl = text.find('\n', start);
        auto line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return out;
}

// A line counts as a comment when it has at least two characters and starts with "--".
bool is_comment_line(std::string_view trimmed) { return trimmed.size() > 1 && starts_with(trimmed, "--"); }

// Length of the UTF-8 sequence at s[i] when it encodes a letter or digit we
// accept in a dollar-quote tag; 0 otherwise. Non-ASCII characters are taken
// as alphabetic: PostgreSQL itself accepts any high-bit byte in identifiers.
std::size_t tag_char_len(std::string_view s, std::size_t i) {
    auto c = static_cast<unsigned char>(s[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') return 1;
    // The lead byte sets the length: 110xxxxx gives 2, 1110xxxx gives 3, 11110xxx gives 4. Each
    // following byte must be 10xxxxxx; a truncated or malformed sequence returns 0, which ends the
    // tag.
    std::size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k)
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
    return len;
}

// Trailing semicolons, even ";;;", are stripped along with the white space around them. A piece
// left empty, such as a stray ";", adds no statement.
void flush_piece(std::string& piece, std::vector<std::string>& out) {
    std::string_view t = trim(piece);
    while (!t.empty() && t.back() == ';') t.remove_suffix(1);
    t = trim(t);
    if (!t.empty()) out.emplace_back(t);
    piece.clear();
}

}  // namespace

// The checksum covers the trimmed text, so white space around a migration does not change it.
std::string Migration::checksum() const { return sha256_hex(sql); }

Migration parse_migration(std::string version, std::string_view text) {
    bool transactional = true;
    auto lines = lines_of(text);
    // Only the first 20 lines are scanned, and blank lines are skipped; the first line that is not
    // a comment ends the scan. If several @transactional lines appear, the last one wins.
    for (std::size_t n = 0; n < lines.size() && n < 20; ++n) {
        std::string_view line = trim(lines[n]);
        if (line.empty()) continue;
        if (!is_comment_line(line)) break;
        while (starts_with(line, "--")) line.remove_prefix(2);
        line = trim(line);
        if (!starts_with(line, "@transactional")) continue;
        // 14 is the length of "@transactional". "-- @transactional = false", "--@transactional no"
        // and "@transactional=0" all give false, matched without regard to case; any other value,
        // empty included, gives true.
        std::string_view value = trim(line.substr(14));
        while (!value.empty() && value.front() == '=') value.remove_prefix(1);
        value = trim(value);
        std::string lowered(value);
        for (auto& ch : lowered)
            if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        transactional = !(lowered == "0" || lowered == "no" || lowered == "false");
    }
    return Migration{std::move(version), std::string(trim(text)), transactional};
}

// Returns the whole tag, both dollars included, such as "$fn$" or "$$". It returns empty when pos
// holds no '$', or when a character that cannot be in a tag, or the end of the text, comes before
// the closing '$'.
std::string_view read_dollar_quote_tag(std::string_view sql, std::size_t pos) {
    if (pos >= sql.size() || sql[pos] != '$') return {};
    std::size_t i = pos + 1;
    while (i < sql.size()) {
        if (sql[i] == '$') return sql.substr(pos, i - pos + 1);
        auto n = tag_char_len(sql, i);
        if (n == 0) return {};
        i += n;
    }
    return {};
}

std::vector<std::string> split_sql_statements(std::string_view sql) {
    enum class State { Normal, Single, Dollar, Line, Block };
    std::vector<std::string> out;
    std::string piece;
    State state = State::Normal;
    std::string_view tag;
    std::size_t i = 0;
    while (i < sql.size()) {
        char c = sql[i];
        switch (state) {
            case State::Normal:
                if (c == '\'') {
                    state = State::Single;
                } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
                    piece.append("--");
                    i += 2;
                    state = State::Line;
                    continue;
                } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
                    piece.append("/*");
                    i += 2;
                    state = State::Block;
                    continue;
                } else if (c == '$') {
                    // A '$' that starts no tag, as in "$1", is ordinary text.
                    if (auto t = read_dollar_quote_tag(sql, i); !t.empty()) {
                        tag = t;
                        piece.append(t);
                        i += t.size();
                        state = State::Dollar;
                        continue;
                    }
                } else if (c == ';') {
                    piece.push_back(c);
                    flush_piece(piece, out);
                    ++i;
                    continue;
                }
                break;
            case State::Single:
                if (c == '\'') {
                    // A doubled quote stays inside the string and is copied as is.
                    if (i + 1 < sql.size() && sql[i + 1] == '\'') {
                        piece.append("''");
                        i += 2;
                        continue;
                    }
                    state = State::Normal;
                }
                break;
            case State::Dollar:
                if (c == '$') {
                    // Inside a dollar quote, any tag is copied whole, but only the opening tag
                    // closes it: in "$a$ x $b$ y $a$" the quote ends at the second "$a$".
                    if (auto t = read_dollar_quote_tag(sql, i); !t.empty()) {
                        piece.append(t);
                        i += t.size();
                        if (t == tag) state = State::Normal;
                        continue;
                    }
                }
                break;
            case State::Line:
                // The newline itself is copied below, after the state changes back to Normal.
                if (c == '\n') state = State::Normal;
                break;
            case State::Block:
                if (c == '*' && i + 1 < sql.size() && sql[i + 1] == '/') {
                    piece.append("*/");
                    i += 2;
                    state = State::Normal;
                    continue;
                }
                break;
        }
        piece.push_back(c);
        ++i;
    }
    // Text after the last ';' becomes the final statement.
    flush_piece(piece, out);
    return out;
}

// Only "--" lines and blank lines count as comment here; a block comment counts as content. Empty
// text counts as comment only.
bool is_comment_only(std::string_view statement) {
    auto t = trim(statement);
    if (t.empty()) return true;
    for (auto line : lines_of(t)) {
        auto l = trim(line);
        if (!l.empty() && !is_comment_line(l)) return false;
    }
    return true;
}

const std::vector<MigrationText>& embedded_migration_texts() {
    // The list is built once, on first use.
    static const std::vector<MigrationText> texts = {
        {"v001_schema", std::string_view(k_v001_schema, sizeof(k_v001_schema))},
        {"v002_drop_backoff", std::string_view(k_v002_drop_backoff, sizeof(k_v002_drop_backoff))},
        {"v003_one_time_tokens", std::string_view(k_v003_one_time_tokens, sizeof(k_v003_one_time_tokens))},
        {"v004_rows_updated_in_place",
         std::string_view(k_v004_rows_updated_in_place, sizeof(k_v004_rows_updated_in_place))},
    };
    return texts;
}

std::vector<Migration> embedded_migrations() {
    std::vector<Migration> out;
    // Each call parses every text afresh.
    for (const auto& t : embedded_migration_texts()) out.push_back(parse_migration(std::string(t.version), t.text));
    return out;
}

}  // namespace kelto::pg
