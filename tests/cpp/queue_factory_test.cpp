/*
 * Checks that a client built from configuration text gets the queue it was configured for. With
 * only a Postgres section plus a one-second retention, the queue row is the second in the backend
 * report and is durable, and a maintain pass removes a job acked more than a second earlier. With
 * the queue backend set to memory, the row reports an in-process, non-durable provider.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "lib/kelto.hpp"
#include "queue/queue.hpp"
#include "support/block_on.hpp"
#include "support/client.hpp"
#include "support/pg_support.hpp"

namespace kelto {
namespace {

using test::run_shared;
using test::start_client;

// Returns a pointer into the caller's vector, or null if no row's primitive is "queue"; the caller
// must keep that vector alive, hence the named memory_report.
const BackendInfo* queue_row(const std::vector<BackendInfo>& report) {
    for (const auto& row : report)
        if (row.primitive == "queue") return &row;
    return nullptr;
}

// The client builds the configured queue, reports it second, and its
// maintain pass reaches the queue's reaper.
TEST(QueueFactoryTest, ClientBuildsTheConfiguredQueue) {
    KELTO_PG_URL_OR_SKIP(server);
    test::TestDatabase db(server);
    // Both clients use this shared Postgres section and add only their queue settings.
    const std::string base = "[postgres]\nurl = \"" + db.url() + "\"\nmax_connections = 4\n";

    auto durable = start_client(base + "[queue]\nretention_secs = 1\n");
    ASSERT_TRUE(durable) << durable.error().display();
    auto report = (*durable)->backend_report();
    ASSERT_GE(report.size(), 2u);
    EXPECT_EQ(report[1].primitive, "queue");
    EXPECT_EQ(report[1].provider, "postgres");
    EXPECT_TRUE(report[1].durable);
    EXPECT_EQ(report[1].caveats, "none");
    auto queue = (*durable)->get<Queue>();
    ASSERT_TRUE(queue);
    ASSERT_TRUE(run_shared(queue->enqueue("jobs", "p", {})));
    auto lease = run_shared(queue->dequeue("jobs", DequeueTiming{Duration::seconds(30), Duration::zero()}));
    ASSERT_TRUE(lease && lease->has_value());
    ASSERT_TRUE(run_shared(queue->ack(**lease)));
    // 1100 ms puts the acked job past the one-second retention before maintain runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    ASSERT_TRUE(run_shared((*durable)->maintain()));
    // Past the one-second retention, the done job is gone.
    EXPECT_EQ(run_shared(queue->heartbeat(**lease)).error().kind(), Error::Kind::NotFound);

    auto memory = start_client(base + "[backends]\nqueue = \"memory\"\n");
    ASSERT_TRUE(memory) << memory.error().display();
    const auto memory_report = (*memory)->backend_report();
    const BackendInfo* row = queue_row(memory_report);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->provider, "memory");
    EXPECT_FALSE(row->durable);
    EXPECT_EQ(row->caveats, "in-process, not durable");
    // A fresh memory queue holds nothing under "jobs", so all three counts sum to zero.
    auto depth = run_shared((*memory)->get<Queue>()->depth("jobs"));
    ASSERT_TRUE(depth);
    EXPECT_EQ(depth->visible + depth->in_flight + depth->delayed, 0u);  // its own jobs
}

}  // namespace
}  // namespace kelto
