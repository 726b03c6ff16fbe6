// The schema migrations compiled into the library, and the pure rules of
// reading them: the header directive, statement splitting and checksums.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelto::pg {

struct Migration {
    std::string version;        // tracking-table key, e.g. "v001_schema"
    std::string sql;            // the text with surrounding white space removed
    bool transactional = true;  // "-- @transactional = false" runs it statement by statement
    // Lowercase hex SHA-256 of `sql`: recorded once applied, never allowed to change.
    std::string checksum() const;
};

// Reads the header directive from the first 20 lines; never fails.
Migration parse_migration(std::string version, std::string_view text);

// Splits on ';' outside quotes, dollar-quoted bodies and comments.
std::vector<std::string> split_sql_statements(std::string_view sql);

// After a '$' at `pos`, the complete tag ("$$", "$tag$") starting there, or
// an empty view when the characters there do not form one.
std::string_view read_dollar_quote_tag(std::string_view sql, std::size_t pos);

// True for text made only of blank lines and "--" comment lines.
bool is_comment_only(std::string_view statement);

// The migrations of this library, in application order, parsed afresh.
std::vector<Migration> embedded_migrations();

// The raw texts as compiled in, in application order: (version, text).
struct MigrationText {
    std::string_view version;
    std::string_view text;
};
const std::vector<MigrationText>& embedded_migration_texts();

}  // namespace kelto::pg
