#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <set>
#include <thread>

#include "kv/memory_kv.hpp"
#include "runtime/runtime.hpp"
#include "kv_conformance.hpp"
#include "support/backend_info.hpp"
#include "support/sweep_probe.hpp"

namespace kelto::test {
namespace {

// A monotonic clock the test moves by hand, shared by the stores of a harness.
class ManualClock {
public:
    MemoryKv::Instant now() const { return MemoryKv::Instant(std::chrono::nanoseconds(offset_.load())); }
    void advance(Duration d) { offset_ += d.to_chrono().count(); }

private:
    std::atomic<std::int64_t> offset_{std::chrono::hours(1) / std::chrono::nanoseconds(1)};
};

KvHarness memory_harness() {
    auto clock = std::make_shared<ManualClock>();
    return KvHarness{
        "Memory",
        [clock](std::string ns) { return std::make_shared<MemoryKv>(std::move(ns), [clock] { return clock->now(); }); },
        [clock](Duration d) { clock->advance(d); },
        {},
    };
}

// The same store on the real clock and on the shared runtime, as a durable store
// would be run: this keeps the suite honest for stores whose time cannot be moved.
KvHarness memory_real_clock_harness() {
    return KvHarness{
        "MemoryRealClock",
        [](std::string ns) { return std::make_shared<MemoryKv>(std::move(ns)); },
        {},
        [] { return asio::any_io_executor(Runtime::shared().executor()); },
    };
}

INSTANTIATE_TEST_SUITE_P(Memory, KvConformance, ::testing::Values(memory_harness(), memory_real_clock_harness()),
                         [](const auto& info) { return info.param.name; });

class MemoryKvTest : public ::testing::Test {
protected:
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    MemoryKv store{"ns", [c = clock] { return c->now(); }};

    template <class T>
    T ok(asio::awaitable<Result<T>> op) {
        auto r = block_on(std::move(op));
        EXPECT_TRUE(r.has_value()) << r.error().display();
        return std::move(r).value();
    }
};

TEST_F(MemoryKvTest, ReportsItself) {
    EXPECT_EQ(describe_backend(store), (BackendInfo{"kv", "memory", false, "in-process, not shared across replicas"}));
}

TEST_F(MemoryKvTest, WhichReadsRemoveExpiredEntries) {
    for (const char* k : {"get", "mget", "exists", "del", "expire", "scan"})
        ok(store.set(k, "v", Duration::seconds(1), KvSetMode::Upsert));
    clock->advance(Duration::seconds(1));  // expiry equal to now: expired
    ASSERT_EQ(store.entry_count(), 6u);

    EXPECT_EQ(ok(store.mget({"mget"})), (std::vector<std::optional<Bytes>>{std::nullopt}));
    EXPECT_FALSE(ok(store.expire("expire", Duration::seconds(5))));
    EXPECT_TRUE(ok(store.scan("", std::nullopt, 10)).keys.empty());
    EXPECT_EQ(store.entry_count(), 6u);  // those three leave them in place

    EXPECT_EQ(ok(store.get("get")), std::nullopt);
    EXPECT_EQ(store.entry_count(), 5u);
    EXPECT_FALSE(ok(store.exists("exists")));
    EXPECT_EQ(store.entry_count(), 4u);
    EXPECT_FALSE(ok(store.del("del")));
    EXPECT_EQ(store.entry_count(), 3u);
}

TEST_F(MemoryKvTest, MaintainRemovesOnlyExpiredEntries) {
    ok(store.set("short", "v", Duration::seconds(1), KvSetMode::Upsert));
    ok(store.set("long", "v", Duration::seconds(10), KvSetMode::Upsert));
    ok(store.set("forever", "v", std::nullopt, KvSetMode::Upsert));
    ok(store.maintain());
    EXPECT_EQ(store.entry_count(), 3u);
    clock->advance(Duration::seconds(1));
    ok(store.maintain());
    EXPECT_EQ(store.entry_count(), 2u);
    EXPECT_EQ(ok(store.scan("", std::nullopt, 10)).keys, (std::vector<std::string>{"forever", "long"}));
}

TEST_F(MemoryKvTest, TtlBecomesWholeSecondsFromTheCall) {
    ok(store.set("k", "v", std::nullopt, KvSetMode::Upsert));
    EXPECT_TRUE(ok(store.expire("k", Duration::millis(200))));
    clock->advance(Duration::millis(900));
    EXPECT_TRUE(ok(store.exists("k")));
    clock->advance(Duration::millis(100));
    EXPECT_FALSE(ok(store.exists("k")));

    ok(store.set("k", "v", Duration::from_parts(2, 300'000'000), KvSetMode::Upsert));  // 3 s
    clock->advance(Duration::from_parts(2, 999'999'999));
    EXPECT_TRUE(ok(store.exists("k")));
    clock->advance(Duration::nanos(1));
    EXPECT_FALSE(ok(store.exists("k")));
}

TEST_F(MemoryKvTest, LongestTtlDoesNotOverflowTheClock) {
    MemoryKv real("ns");  // the real steady clock, far from its end but not by 100 years in ns ticks
    EXPECT_TRUE(ok(real.set("k", "v", Duration::seconds(3'153'600'000), KvSetMode::Upsert)));
    EXPECT_TRUE(ok(real.exists("k")));
    EXPECT_TRUE(ok(real.expire("k", Duration::seconds(3'153'600'000))));
    EXPECT_TRUE(ok(real.exists("k")));
}

TEST_F(MemoryKvTest, IncrReadsTheStoredTextItsOwnWay) {
    struct Case {
        Bytes stored;
        std::optional<std::int64_t> result;  // nullopt: "value is not an integer"
    };
    const std::vector<Case> cases = {
        {" 41\n", 42},
        {"\t\v\f\r41 ", 42},
        {"\xc2\xa0" "41\xe3\x80\x80", 42},  // no-break space, ideographic space
        {"\xe2\x80\xa8" "41\xc2\x85", 42},  // line separator, next line
        {"+41", 42},
        {"0041", 42},
        {"-0", 1},
        {"00000000000000000000000000041", 42},
        {"4_1", std::nullopt},
        {"41.0", std::nullopt},
        {"+", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"0x29", std::nullopt},
        {"0o17", std::nullopt},
        {"0b101", std::nullopt},
        {"1e2", std::nullopt},
        {"++41", std::nullopt},
        {"\xef\xbc\x94\xef\xbc\x91", std::nullopt},  // fullwidth digits
        {"\xe2\x80\x8b" "41", std::nullopt},            // zero-width space is not White_Space
        {"41\xc0\xa0", std::nullopt},                  // overlong encoding of a space
        {"9223372036854775807", std::nullopt},         // in range; +1 overflows (below)
        {"9223372036854775808", std::nullopt},         // out of range as text
        {"-9223372036854775809", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        ok(store.set("c", c.stored, std::nullopt, KvSetMode::Upsert));
        auto r = block_on(store.incr("c", 1));
        if (c.result) {
            ASSERT_TRUE(r) << r.error().display();
            EXPECT_EQ(*r, *c.result);
            EXPECT_EQ(ok(store.get("c")), std::to_string(*c.result));
            continue;
        }
        ASSERT_FALSE(r);
        if (c.stored == "9223372036854775807") {
            EXPECT_EQ(r.error(), Error::limit("counter overflow (exceeds i64)"));
        } else {
            EXPECT_EQ(r.error(), Error::invalid("value is not an integer"));
        }
        EXPECT_EQ(ok(store.get("c")), c.stored);
    }
}

TEST_F(MemoryKvTest, IncrKeepsTheExpiryOfALiveEntry) {
    ok(store.set("n", "1", Duration::seconds(2), KvSetMode::Upsert));
    clock->advance(Duration::seconds(1));
    EXPECT_EQ(ok(store.incr("n", 1)), 2);
    clock->advance(Duration::seconds(1));
    EXPECT_EQ(ok(store.get("n")), std::nullopt);
    EXPECT_EQ(ok(store.incr("n", 1)), 1);
    clock->advance(Duration::seconds(100));
    EXPECT_EQ(ok(store.get("n")), Bytes("1"));
}

TEST_F(MemoryKvTest, ScanClampsToTenThousand) {
    for (int i = 0; i < 10'001; ++i) ok(store.set("k" + std::to_string(100'000 + i), "v", std::nullopt, KvSetMode::Upsert));
    auto page = ok(store.scan("k", std::nullopt, 20'000));
    EXPECT_EQ(page.keys.size(), 10'000u);
    ASSERT_TRUE(page.cursor);
    EXPECT_EQ(*page.cursor, "ns:k109999");
    page = ok(store.scan("k", page.cursor, 20'000));
    EXPECT_EQ(page.keys, (std::vector<std::string>{"k110000"}));
    EXPECT_FALSE(page.cursor);
}

// A page seeks to its first key and looks at about one page of entries,
// however many keys the store holds before, after or around the prefix.
TEST_F(MemoryKvTest, AScanPageLooksAtAboutOnePage) {
    auto key = [](const char* stem, int i) {
        std::string n = std::to_string(i);
        return stem + std::string(5 - n.size(), '0') + n;
    };
    for (int i = 0; i < 5'000; ++i) {
        ok(store.set(key("a", i), "v", std::nullopt, KvSetMode::Upsert));
        ok(store.set(key("m", i), "v", std::nullopt, KvSetMode::Upsert));
        ok(store.set(key("z", i), "v", std::nullopt, KvSetMode::Upsert));
    }
    std::optional<std::string> cursor;
    int pages = 0, seen = 0;
    do {
        const std::uint64_t before = store.scan_visits();
        auto page = ok(store.scan("m", cursor, 100));
        EXPECT_LE(store.scan_visits() - before, 100u) << "page " << pages;
        for (const auto& k : page.keys) EXPECT_EQ(k, key("m", seen++));
        cursor = page.cursor;
        ++pages;
    } while (cursor);
    EXPECT_EQ(seen, 5'000);
    EXPECT_EQ(pages, 51);  // the 50th page is full, so one more finds nothing

    // A cursor of another namespace, and one past every match, start where they fall.
    std::uint64_t before = store.scan_visits();
    EXPECT_EQ(ok(store.scan("", std::string("ns:m04997"), 2)).keys, (std::vector<std::string>{"m04998", "m04999"}));
    EXPECT_EQ(ok(store.scan("m", std::string("other:zzz"), 10)).keys, std::vector<std::string>{});
    EXPECT_EQ(ok(store.scan("m0", std::string("ns:m1"), 10)).keys, std::vector<std::string>{});
    EXPECT_EQ(ok(store.scan("m049", std::string("a"), 1)).keys, (std::vector<std::string>{"m04900"}));
    EXPECT_LE(store.scan_visits() - before, 3u);
}

// Pages follow the store as it is when each is read: keys written behind the
// cursor never show, keys ahead of it do, and removed or expired ones don't,
// the cursor's own key included. Checked against a plain ordered model.
TEST_F(MemoryKvTest, ScanPagesFollowTheStoreBetweenPages) {
    std::mt19937 rng(7);
    std::set<std::string> model;  // live stored keys
    std::set<std::string> expiring;
    auto stored_of = [](int i) { return "ns:k" + std::to_string(i); };
    for (int i = 0; i < 400; i += 2) {
        ok(store.set("k" + std::to_string(i), "v", std::nullopt, KvSetMode::Upsert));
        model.insert(stored_of(i));
    }
    for (int round = 0; round < 30; ++round) {
        std::optional<std::string> cursor;
        do {
            const std::uint32_t limit = 1 + rng() % 40;
            auto page = ok(store.scan("k", cursor, limit));
            std::vector<std::string> expected;
            for (auto it = cursor ? model.upper_bound(*cursor) : model.begin();
                 it != model.end() && expected.size() < limit; ++it)
                expected.push_back(it->substr(3));
            ASSERT_EQ(page.keys, expected) << "round " << round;
            EXPECT_EQ(page.cursor.has_value(), expected.size() == limit);
            cursor = page.cursor;
            // Change the store between two pages, around the cursor and away from it.
            for (int change = 0; change < 6; ++change) {
                const int i = static_cast<int>(rng() % 400);
                const std::string k = "k" + std::to_string(i);
                switch (rng() % 4) {
                    case 0:
                        ok(store.set(k, "v", std::nullopt, KvSetMode::Upsert));
                        model.insert(stored_of(i));
                        expiring.erase(stored_of(i));
                        break;
                    case 1:
                        ok(store.del(k));
                        model.erase(stored_of(i));
                        expiring.erase(stored_of(i));
                        break;
                    case 2:
                        if (model.count(stored_of(i)) && ok(store.expire(k, Duration::seconds(1))))
                            expiring.insert(stored_of(i));
                        break;
                    case 3:
                        if (cursor && model.erase(*cursor)) ok(store.del(cursor->substr(3)));
                        break;
                }
            }
            if (rng() % 3 == 0) {
                clock->advance(Duration::seconds(1));
                for (const auto& k : expiring) model.erase(k);
                expiring.clear();
                if (rng() % 2 == 0) ok(store.maintain());
            }
        } while (cursor);
    }
}

// The sweep lets go of the lock between slices: a call from another thread
// completes while the sweep is still under way, and each slice removes at
// most a slice of entries.
TEST_F(MemoryKvTest, TheSweepWorksInSlicesAndLetsCallsIn) {
    MemoryKv sliced("ns", [c = clock] { return c->now(); });
    std::optional<Bytes> read_meanwhile;
    SweepProbe probe([&] { return sliced.entry_count(); },
                     [&] {
                         asio::io_context io;
                         EXPECT_TRUE(block_on(io, sliced.set("written", "w", std::nullopt, KvSetMode::Upsert)));
                         read_meanwhile = block_on(io, sliced.get("kept7")).value();
                     });
    sliced.slice_sweeps(100, probe.hook());
    for (int i = 0; i < 1'000; ++i)
        ok(sliced.set("gone" + std::to_string(i), "v", Duration::seconds(1), KvSetMode::Upsert));
    for (int i = 0; i < 10; ++i) ok(sliced.set("kept" + std::to_string(i), "v", std::nullopt, KvSetMode::Upsert));
    clock->advance(Duration::seconds(1));
    ok(sliced.maintain());

    probe.expect_slices(1'010, 100, 9, 1);  // 1,010 entries, 100 looked at a slice
    EXPECT_EQ(read_meanwhile, Bytes("v"));
    EXPECT_EQ(sliced.entry_count(), 11u);  // the live ten and the one written meanwhile
    EXPECT_EQ(ok(sliced.scan("", std::nullopt, 100)).keys.size(), 11u);
}

TEST_F(MemoryKvTest, ConcurrentIncrementsAreAtomic) {
    constexpr int kThreads = 8, kEach = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this] {
            asio::io_context io;
            for (int i = 0; i < kEach; ++i) {
                auto r = block_on(io, store.incr("n", 1));
                EXPECT_TRUE(r.has_value());
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok(store.get("n")), std::to_string(kThreads * kEach));
}

TEST_F(MemoryKvTest, StoresAreIndependent) {
    MemoryKv other("ns");
    ok(store.set("k", "v", std::nullopt, KvSetMode::Upsert));
    EXPECT_FALSE(ok(other.exists("k")));
}

}  // namespace
}  // namespace kelto::test
