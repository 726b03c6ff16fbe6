// A call run beside rows another session holds, watched for whether it waits
// for them: a statement that takes many rows must pass over those it cannot
// have, or two such statements can each wait for a row the other holds.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/pg_support.hpp"

namespace kelto::test {

// Whether a session of the database waits for a lock now.
inline bool some_session_waits_for_a_lock(const TestDatabase& db) {
    return db.value("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                    "AND wait_event_type = 'Lock' AND pid <> pg_backend_pid()") != "0";
}

// Runs `call` on a thread of its own. Let the held rows go before asking for
// its outcome: a call that waits for them ends only then.
template <class T>
class CallBesideHeldRows {
public:
    CallBesideHeldRows(const TestDatabase& db, std::function<T()> call)
        : db_(db), pending_(std::async(std::launch::async, std::move(call))) {}
    ~CallBesideHeldRows() {
        if (pending_.valid()) pending_.wait();
    }
    CallBesideHeldRows(const CallBesideHeldRows&) = delete;
    CallBesideHeldRows& operator=(const CallBesideHeldRows&) = delete;

    // True once the call has ended; false as soon as a session of the
    // database waits for a lock first (the call, waiting for a held row).
    bool ends_without_waiting() {
        // Only a hang fails on time.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (pending_.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
            if (some_session_waits_for_a_lock(db_)) return false;
            if (std::chrono::steady_clock::now() > give_up) {
                ADD_FAILURE() << "the call neither ended nor waited for a lock";
                return false;
            }
        }
        return true;
    }

    T outcome() { return pending_.get(); }

private:
    const TestDatabase& db_;
    std::future<T> pending_;
};

// A purge run while another session holds one of the rows it would delete
// (`held_select` locks it, with `params`): it ends without waiting, deletes
// the others and leaves the held one, which the next purge deletes once it
// is let go. `count_left` counts the rows the test made that are still there:
// `made` at first.
template <class Purge>
void expect_purge_passes_over_held_row(const TestDatabase& db, Purge purge, const char* held_select,
                                       const std::vector<std::string>& params, const std::string& count_left,
                                       int made) {
    ASSERT_EQ(db.value(count_left), std::to_string(made));
    OutsideRowLock holder(db.url(), held_select, params);
    ASSERT_TRUE(holder.held());
    CallBesideHeldRows<decltype(purge())> purging(db, purge);
    EXPECT_TRUE(purging.ends_without_waiting()) << "the purge waited for the held row";
    holder.release();
    const auto first = purging.outcome();
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_EQ(db.value(count_left), "1") << "the purge deletes every row but the held one";
    const auto second = purge();
    ASSERT_TRUE(second) << second.error().display();
    EXPECT_EQ(db.value(count_left), "0");
}

}  // namespace kelto::test
