// What the server counted of a table's rows and reads, from its statistics.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <thread>

#include "support/pg_support.hpp"

namespace kelto::test {

struct TableCounts {
    long long inserted = 0;
    long long updated = 0;
    long long in_place = 0;  // updates heap-only: the new version on the old one's page, no index entry made
    long long scans = 0;     // reads of the table whole
    long long index_scans = 0;
};

// `table`'s counts so far; nullopt when the server has none for it. A
// backend hands its counts in when it goes idle, up to a few seconds late.
inline std::optional<TableCounts> table_counts(const TestDatabase& db, const std::string& table) {
    auto rows = db.rows("SELECT n_tup_ins, n_tup_upd, n_tup_hot_upd, seq_scan, idx_scan FROM pg_stat_user_tables "
                        "WHERE relname = '" + table + "'");
    if (rows.empty()) return std::nullopt;
    auto column = [&](std::size_t i) { return rows[0][i] ? std::stoll(*rows[0][i]) : 0LL; };
    return TableCounts{column(0), column(1), column(2), column(3), column(4)};
}

// `table`'s counts once `ready` holds of them, or after a minute the counts
// as they stand, for the test to fail on; nullopt as table_counts.
template <class Ready>
std::optional<TableCounts> table_counts_when(const TestDatabase& db, const std::string& table, Ready ready) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (;;) {
        auto counts = table_counts(db, table);
        if (!counts || ready(*counts) || std::chrono::steady_clock::now() > give_up) return counts;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

struct TableUpdates {
    long long all = 0;
    long long in_place = 0;
};

// The updates of `table` the server has counted so far.
inline TableUpdates table_updates(const TestDatabase& db, const std::string& table) {
    const auto counts = table_counts(db, table);
    if (!counts) return {};
    return {counts->updated, counts->in_place};
}

// The updates of `table` made since `before`, once at least `at_least` of
// them have been counted (or a minute has passed: then the figures as they
// stand).
inline TableUpdates updates_since(const TestDatabase& db, const std::string& table, TableUpdates before,
                                  long long at_least) {
    const auto counts =
        table_counts_when(db, table, [&](const TableCounts& c) { return c.updated - before.all >= at_least; });
    if (!counts) return {};
    return {counts->updated - before.all, counts->in_place - before.in_place};
}

}  // namespace kelto::test
