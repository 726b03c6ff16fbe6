#include <gtest/gtest.h>

#include "queue/lease_table.hpp"

namespace kelto {
namespace {

Lease lease_until(EpochTime end, std::uint8_t tag = 1) {
    Lease lease;
    lease.id = *JobId::random_v4();
    lease.queue = "q";
    lease.payload = "not kept";
    lease.leased_until = end;
    lease.lease_token[0] = tag;
    return lease;
}

TEST(QueueLeaseTable, ReceiptsNameTheJobAndTheCounter) {
    auto id = *JobId::parse("01234567-89ab-4cde-8f01-23456789abcd");
    EXPECT_EQ(mint_receipt(id, 0), "01234567-89ab-4cde-8f01-23456789abcd:0");
    EXPECT_EQ(mint_receipt(id, 18446744073709551615ull), "01234567-89ab-4cde-8f01-23456789abcd:18446744073709551615");
}

// A successful dequeue first drops every entry stamped a day or more before
// it; an entry exactly at the cut-off goes, one a nanosecond later stays.
TEST(QueueLeaseTable, PruningDropsEntriesADayPastTheirStamp) {
    LeaseTable table;
    const EpochTime now = Duration::seconds(1'700'000'000);
    const EpochTime cutoff = now.saturating_sub(LeaseTable::kStaleAfter);
    table.insert_after_pruning("old", lease_until(cutoff), cutoff);
    table.insert_after_pruning("young", lease_until(cutoff.saturating_add(Duration::nanos(1))), cutoff);
    table.insert_after_pruning("beat", lease_until(Duration::seconds(5)), cutoff);
    ASSERT_EQ(table.size(), 3u);
    // A heartbeat restamps its entry with the time it succeeded.
    const Lease beat = *table.copy("beat");
    EXPECT_TRUE(table.refresh("beat", beat.id, beat.lease_token, now.saturating_sub(Duration::seconds(60))));

    table.insert_after_pruning("new", lease_until(now.saturating_add(Duration::seconds(30))), now);
    EXPECT_FALSE(table.copy("old").has_value());
    EXPECT_TRUE(table.copy("young").has_value());
    EXPECT_TRUE(table.copy("beat").has_value());
    EXPECT_TRUE(table.copy("new").has_value());
    EXPECT_EQ(table.copy("new")->payload, "");  // the payload went to the caller only
}

TEST(QueueLeaseTable, TakePutBackAndRefresh) {
    LeaseTable table;
    const EpochTime now = Duration::seconds(1'700'000'000);
    const Lease lease = lease_until(now, 7);
    table.insert_after_pruning("r", lease, now);
    EXPECT_FALSE(table.take("R").has_value());  // byte for byte
    auto taken = table.take("r");
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->id, lease.id);
    EXPECT_FALSE(table.take("r").has_value());  // exactly one taker
    EXPECT_FALSE(table.refresh("r", lease.id, lease.lease_token, now));
    table.put_back("r", *taken);
    // A refresh only stamps the delivery it was made for.
    Uuid other_token = lease.lease_token;
    other_token[0] = 8;
    EXPECT_FALSE(table.refresh("r", lease.id, other_token, now.saturating_add(Duration::seconds(9))));
    EXPECT_TRUE(table.refresh("r", lease.id, lease.lease_token, now.saturating_add(Duration::seconds(9))));
    EXPECT_EQ(table.copy("r")->leased_until, now.saturating_add(Duration::seconds(9)));
}

}  // namespace
}  // namespace kelto
