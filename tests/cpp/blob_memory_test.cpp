/*
 * Runs the shared blob conformance suite against the in-process store twice: once called directly
 * and once on the shared runtime's executor. It then checks behaviour specific to this store. That
 * covers its backend report, that stored timestamps are cut to whole seconds, and that a put keeps
 * the caller's body buffer and hands that same buffer to every reader. It also checks that only
 * the presign calls emit metrics and spans. Each test builds its own store, so no state passes
 * between tests.
 */
#include <gtest/gtest.h>

#include "blob/memory_blob.hpp"
#include "blob_conformance.hpp"
#include "common/keys.hpp"
#include "obs/capturing_recorder.hpp"
#include "runtime/runtime.hpp"
#include "support/backend_info.hpp"

namespace kelto::test {
namespace {

// Both harness entries share one factory; they differ only in the executor supplier, which is left
// empty for the first and returns the shared runtime's executor for the second.
std::vector<BlobHarness> memory_harnesses() {
    // The suite supplies the namespace and the optional presign secret for each test, while the
    // URL path stays fixed, so stores differ only in those two.
    auto make = [](std::string ns, std::optional<std::string> secret) -> std::shared_ptr<BlobStore> {
        return std::make_shared<MemoryBlob>(std::move(ns), "/api/files", std::move(secret));
    };
    return {BlobHarness{"Memory", make, {}},
            // Also on the shared runtime's threads, as the client runs it.
            BlobHarness{"MemoryOnRuntime", make, [] { return asio::any_io_executor(Runtime::shared().executor()); }}};
}

}  // namespace

// Each harness becomes one parameter of the suite, and harness_name supplies the name of each
// instance.
INSTANTIATE_TEST_SUITE_P(Memory, BlobConformance, ::testing::ValuesIn(memory_harnesses()), harness_name);

namespace {

TEST(MemoryBlobTest, BackendReportAndMaintain) {
    MemoryBlob store("", "/api/files", std::nullopt);
    // The third field is false here, while the database store reports true, and the note says the
    // data is not durable.
    EXPECT_EQ(describe_backend(store), (BackendInfo{"blob", "memory", false, "in-process, not durable"}));
    EXPECT_TRUE(block_on(store.maintain()));
}

TEST(MemoryBlobTest, LastModifiedIsWholeSecondsOfTheWallClock) {
    MemoryBlob store("app", "/api/files", std::nullopt);
    // The lower bound is floored to the second because stored times are; an unfloored now() could
    // lie above a time stored later in the same second.
    const auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    ASSERT_TRUE(block_on(store.put("a", "1", {})));
    ASSERT_TRUE(block_on(store.put("b", "2", {})));
    const auto after = std::chrono::system_clock::now();
    auto a = block_on(store.head("a")), b = block_on(store.head("b"));
    ASSERT_TRUE(a && *a && b && *b);
    for (const auto& info : {**a, **b}) {
        // A stored time equal to its own floor has no sub-second part.
        EXPECT_EQ(info.last_modified, std::chrono::floor<std::chrono::seconds>(info.last_modified));
        EXPECT_GE(info.last_modified, before);
        // The upper bound stays unfloored, since flooring only ever lowers a value.
        EXPECT_LE(info.last_modified, after);
    }
}

TEST(MemoryBlobTest, BodiesAreSharedNotCopied) {
    MemoryBlob store("", "/api/files", std::nullopt);
    // At 1 << 20 = 1,048,576 bytes the buffer sits on the heap, so its address identifies the
    // allocation.
    Bytes body(1 << 20, 'z');
    // The address is taken before the move, so the check below can show that the store kept this
    // exact allocation.
    const char* buffer = body.data();
    ASSERT_TRUE(block_on(store.put("k", std::move(body), {})));
    auto first = block_on(store.get("k"));
    auto second = block_on(store.get("k"));
    ASSERT_TRUE(first && *first && second && *second);
    EXPECT_EQ((*first)->data(), buffer);  // the caller's buffer itself
    // Two gets yield the same pointee, so reads do not copy either.
    EXPECT_EQ(first->get(), second->get());
    // A body handed out stays valid and unchanged after a replacement and a delete.
    ASSERT_TRUE(block_on(store.put("k", "new", {})));
    // Dereferencing the result asserts that the delete reported an existing object.
    ASSERT_TRUE(*block_on(store.del("k")));
    // The first handle still sees the original 1,048,576 'z' bytes, so a replace or delete
    // releases the old body rather than changing it.
    EXPECT_EQ(**first, Bytes(1 << 20, 'z'));
}

// Every call before the first presign must leave both the metric and the span lists of the
// recorder empty.
TEST(MemoryBlobTest, ObjectOperationsRecordNothingButPresigning) {
    auto rec = std::make_shared<obs::CapturingRecorder>();
    obs::ScopedRecorder scoped(rec);
    MemoryBlob store("app", "/api/files", "secret");
    ASSERT_TRUE(block_on(store.put("k", "v", {})));
    ASSERT_TRUE(block_on(store.get("k")));
    ASSERT_TRUE(block_on(store.head("k")));
    ASSERT_TRUE(block_on(store.list("", std::nullopt, 10)));
    ASSERT_TRUE(block_on(store.del("k")));
    ASSERT_TRUE(block_on(store.verify_presign("GET", "k", 1, 0, "")));
    EXPECT_TRUE(rec->metrics().empty());
    EXPECT_TRUE(rec->spans().empty());

    // Uses a 90-second expiry and a 7-byte cap; both reappear below as span fields.
    ASSERT_TRUE(block_on(store.presign_upload("k", Duration::seconds(90), 7)));
    // An empty key makes the download presign fail, yet it still records an error counter and a
    // span.
    ASSERT_FALSE(block_on(store.presign_download("", Duration::seconds(90))));
    EXPECT_EQ(rec->counter_total("kelto_ops_total", {{"primitive", "blob"}, {"op", "presign_upload"}, {"outcome", "ok"}}),
              1.0);
    EXPECT_EQ(rec->counter_total("kelto_errors_total",
                                 {{"primitive", "blob"}, {"op", "presign_download"}, {"variant", "invalid"}}),
              1.0);
    auto spans = rec->spans();
    // There are two spans, one per presign call, in call order.
    ASSERT_EQ(spans.size(), 2u);
    EXPECT_EQ(spans[0].name, "kelto.blob.presign_upload");
    // Presign spans carry the common blob target rather than one tied to this store.
    EXPECT_EQ(spans[0].target, "keltolib::blob::common");
    EXPECT_EQ(*spans[0].field("blob.key_hash"), obs::FieldValue(short_hash("k")));
    EXPECT_EQ(*spans[0].field("blob.presign_expires_secs"), obs::FieldValue(std::uint64_t{90}));
    EXPECT_EQ(*spans[0].field("blob.presign_max_bytes"), obs::FieldValue(std::uint64_t{7}));
    EXPECT_EQ(*spans[0].field("outcome"), obs::FieldValue(std::string("ok")));
    EXPECT_EQ(spans[1].name, "kelto.blob.presign_download");
    // A download has no size cap, so that field is absent and field() returns nullptr.
    EXPECT_EQ(spans[1].field("blob.presign_max_bytes"), nullptr);
    EXPECT_EQ(*spans[1].field("error.variant"), obs::FieldValue(std::string("invalid")));
}

}  // namespace
}  // namespace kelto::test
