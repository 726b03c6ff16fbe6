// How the server stored a table's updates, from its statistics.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "support/pg_support.hpp"

namespace kelto::test {

struct TableUpdates {
    long long all = 0;
    long long in_place = 0;  // heap-only: the new version on the old one's page, no index entry made
};

// The updates of `table` the server has counted so far. A backend hands its
// counts in when it goes idle, up to a few seconds late.
inline TableUpdates table_updates(const TestDatabase& db, const std::string& table) {
    auto rows = db.rows("SELECT n_tup_upd, n_tup_hot_upd FROM pg_stat_user_tables WHERE relname = '" + table + "'");
    if (rows.empty() || !rows[0][0] || !rows[0][1]) return {};
    return {std::stoll(*rows[0][0]), std::stoll(*rows[0][1])};
}

// The updates of `table` made since `before`, once at least `at_least` of
// them have been counted (or a minute has passed: then the figures as they
// stand, for the test to fail on).
inline TableUpdates updates_since(const TestDatabase& db, const std::string& table, TableUpdates before,
                                  long long at_least) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (;;) {
        const TableUpdates now = table_updates(db, table);
        const TableUpdates made{now.all - before.all, now.in_place - before.in_place};
        if (made.all >= at_least || std::chrono::steady_clock::now() > give_up) return made;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace kelto::test
