#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "common/keys.hpp"
#include "config_store/postgres_config_store.hpp"
#include "config_store_conformance.hpp"
#include "support/tcp_proxy.hpp"
#include "obs/capturing_recorder.hpp"
#include "pg/migrations/runner.hpp"
#include "pg/pool.hpp"
#include "runtime/runtime.hpp"
#include "support/backend_info.hpp"
#include "support/block_on.hpp"
#include "support/pg_support.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;
using test::run_shared;
using test::TestEnvironment;
using Instant = PostgresConfigStore::Instant;

DatabaseConfig config_pool(Duration acquire_timeout = Duration::seconds(10)) {
    DatabaseConfig cfg;
    cfg.max_connections = 4;
    cfg.acquire_timeout = acquire_timeout;
    return cfg;
}

// One migrated database shared by every configuration-store test of this run.
test::SharedDatabase* shared_db() {
    static const auto db = test::SharedDatabase::on_test_server(config_pool());
    return db.get();
}

std::shared_ptr<PostgresConfigStore> postgres_store(std::string ns, EnvLookup env) {
    PostgresConfigStoreOptions options;
    options.env = std::move(env);
    return std::make_shared<PostgresConfigStore>(shared_db()->pool, std::move(ns), std::move(options));
}

// Writes through one store, reads through a new store each time: every read
// is answered by the database, so the suite checks what a row holds, not
// what the cache kept.
class ReadThroughFreshStore final : public ConfigStore {
public:
    ReadThroughFreshStore(std::string ns, EnvLookup env)
        : ns_(std::move(ns)), env_(std::move(env)), writer_(postgres_store(ns_, env_)) {}

    std::string_view provider() const noexcept override { return "postgres"; }
    bool durable() const noexcept override { return true; }
    std::string_view caveats() const noexcept override { return "none"; }

    asio::awaitable<Result<std::optional<std::string>>> get_raw(std::string key) override {
        return read_value(postgres_store(ns_, env_), std::move(key));
    }
    asio::awaitable<bool> flag(std::string key, bool default_value,
                               std::optional<std::string> targeting_key) override {
        return read_flag(postgres_store(ns_, env_), std::move(key), default_value, std::move(targeting_key));
    }
    asio::awaitable<Status> set_raw(std::string key, std::string value) override {
        return writer_->set_raw(std::move(key), std::move(value));
    }
    asio::awaitable<Status> set_flag(std::string key, FlagRule rule) override {
        return writer_->set_flag(std::move(key), std::move(rule));
    }
    asio::awaitable<Result<bool>> delete_raw(std::string key) override { return writer_->delete_raw(std::move(key)); }
    asio::awaitable<Result<bool>> delete_flag(std::string key) override { return writer_->delete_flag(std::move(key)); }

private:
    // The fresh store lives in the coroutine frame for the whole read.
    static asio::awaitable<Result<std::optional<std::string>>> read_value(std::shared_ptr<PostgresConfigStore> s,
                                                                          std::string key) {
        co_return co_await s->get_raw(std::move(key));
    }
    static asio::awaitable<bool> read_flag(std::shared_ptr<PostgresConfigStore> s, std::string key, bool default_value,
                                           std::optional<std::string> targeting_key) {
        co_return co_await s->flag(std::move(key), default_value, std::move(targeting_key));
    }

    std::string ns_;
    EnvLookup env_;
    std::shared_ptr<PostgresConfigStore> writer_;
};

std::vector<test::ConfigStoreHarness> postgres_harnesses() {
    auto on_runtime = [] { return asio::any_io_executor(Runtime::shared().executor()); };
    return {test::ConfigStoreHarness{"Postgres", postgres_store, on_runtime, /*on_test_server=*/true},
            test::ConfigStoreHarness{"PostgresUncached",
                                     [](std::string ns, EnvLookup env) -> std::shared_ptr<ConfigStore> {
                                         return std::make_shared<ReadThroughFreshStore>(std::move(ns), std::move(env));
                                     },
                                     on_runtime, /*on_test_server=*/true}};
}

}  // namespace
}  // namespace kelto

namespace kelto::test {
INSTANTIATE_TEST_SUITE_P(Postgres, ConfigStoreConformance, ::testing::ValuesIn(postgres_harnesses()),
                         [](const auto& info) { return info.param.name; });
}  // namespace kelto::test

namespace kelto {
namespace {

// A monotonic clock the test moves by hand.
class ManualClock {
public:
    Instant now() const { return Instant(std::chrono::nanoseconds(offset_.load())); }
    void advance(std::chrono::nanoseconds d) { offset_ += d.count(); }

private:
    std::atomic<std::int64_t> offset_{std::chrono::nanoseconds(1h).count()};
};

// Lets one other operation run inside a store operation, at the moment its
// statement has succeeded and its cache update is due. Fires once.
class RaceHook {
public:
    using Action = std::function<asio::awaitable<void>()>;
    void arm(CacheFillPoint point, std::string key, Action action) {
        std::lock_guard lock(mutex_);
        point_ = point;
        key_ = std::move(key);
        action_ = std::move(action);
    }
    Action take(CacheFillPoint point, const std::string& key) {
        std::lock_guard lock(mutex_);
        if (!action_ || point != point_ || key != key_) return {};
        return std::exchange(action_, {});
    }
    bool fired() const {
        std::lock_guard lock(mutex_);
        return !action_;
    }

private:
    mutable std::mutex mutex_;
    CacheFillPoint point_{};
    std::string key_;
    Action action_;
};

asio::awaitable<void> run_hook(std::shared_ptr<RaceHook> hook, CacheFillPoint point, std::string key) {
    if (auto action = hook->take(point, key)) co_await action();
}

// The interfering operations, as named coroutines (the store outlives them).
asio::awaitable<void> write_value(ConfigStore* store, std::string key, std::string value) {
    auto r = co_await store->set_raw(std::move(key), std::move(value));
    EXPECT_TRUE(r.has_value());
}
asio::awaitable<void> remove_value(ConfigStore* store, std::string key) {
    auto r = co_await store->delete_raw(std::move(key));
    EXPECT_TRUE(r.has_value());
}
asio::awaitable<void> write_rule(ConfigStore* store, std::string key, FlagRule rule) {
    auto r = co_await store->set_flag(std::move(key), std::move(rule));
    EXPECT_TRUE(r.has_value());
}

class PostgresConfigStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        KELTO_SKIP_WITHOUT_TEST_SERVER();
        db_ = shared_db();
        ns_ = "pgcfg" + test::random_namespace(8);
    }

    // A store on the shared pool (or `pool`), on the test's clock and environment.
    std::shared_ptr<PostgresConfigStore> make(std::shared_ptr<pg::Pool> pool = nullptr) {
        PostgresConfigStoreOptions options;
        options.clock = [clock = clock_] { return clock->now(); };
        options.env = TestEnvironment::lookup(env_);
        options.before_cache_update = [hook = hook_](CacheFillPoint point, std::string key) {
            return run_hook(hook, point, std::move(key));
        };
        return std::make_shared<PostgresConfigStore>(pool ? pool : db_->pool, ns_, std::move(options));
    }
    // "Another process": a store with caches of its own, on its own real clock.
    std::shared_ptr<PostgresConfigStore> other() { return std::make_shared<PostgresConfigStore>(db_->pool, ns_); }

    std::optional<std::string> get(ConfigStore& s, std::string key) {
        auto r = run_shared(s.get_raw(std::move(key)));
        EXPECT_TRUE(r.has_value()) << r.error().display();
        return r ? *r : std::nullopt;
    }
    void set(ConfigStore& s, std::string key, std::string value) {
        auto r = run_shared(s.set_raw(std::move(key), std::move(value)));
        ASSERT_TRUE(r.has_value()) << r.error().display();
    }
    void set_flag(ConfigStore& s, std::string key, FlagRule rule) {
        auto r = run_shared(s.set_flag(std::move(key), std::move(rule)));
        ASSERT_TRUE(r.has_value()) << r.error().display();
    }
    bool flag(ConfigStore& s, std::string key, bool default_value, std::optional<std::string> targeting = {}) {
        return run_shared(s.flag(std::move(key), default_value, std::move(targeting)));
    }
    // Writes a row behind every store's back.
    void sql(const std::string& statement) { db_->db.exec(statement); }
    std::string stored(const std::string& key) const { return namespaced_key(ns_, key); }

    test::SharedDatabase* db_ = nullptr;
    std::string ns_;
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
    std::shared_ptr<TestEnvironment> env_ = std::make_shared<TestEnvironment>();
    std::shared_ptr<RaceHook> hook_ = std::make_shared<RaceHook>();
};

TEST_F(PostgresConfigStoreTest, ReportsItselfAndStoresUnderTheNamespace) {
    auto store = make();
    EXPECT_EQ(describe_backend(*store), (BackendInfo{"config", "postgres", true, "none"}));
    EXPECT_TRUE(run_shared(store->maintain()));

    set(*store, "k", "v");
    set_flag(*store, "f", FlagRule::allow_list({"a", "b"}));
    auto rows = db_->db.rows("SELECT (SELECT value FROM kelto_config WHERE key = '" + stored("k") +
                             "'), (SELECT rule = '{\"AllowList\":[\"a\",\"b\"]}'::jsonb FROM kelto_flags WHERE key = '" +
                             stored("f") + "')");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (test::TextRow{"v", "t"}));
}

TEST_F(PostgresConfigStoreTest, AnotherWritersValueShowsOnceTheEntryIsThirtyWholeSecondsOld) {
    auto store = make();
    auto elsewhere = other();

    // Absence is cached like a value.
    EXPECT_EQ(get(*store, "k"), std::nullopt);
    set(*elsewhere, "k", "v1");
    clock_->advance(29'999ms);
    EXPECT_EQ(get(*store, "k"), std::nullopt);
    clock_->advance(1ms);
    EXPECT_EQ(get(*store, "k"), "v1");  // re-read and cached again at +30 s

    set(*elsewhere, "k", "v2");
    clock_->advance(29s);
    EXPECT_EQ(get(*store, "k"), "v1");
    clock_->advance(1s);
    EXPECT_EQ(get(*store, "k"), "v2");

    // Its own writes show at once; deleting caches absence.
    set(*store, "k", "mine");
    EXPECT_EQ(get(*store, "k"), "mine");
    set(*elsewhere, "k", "theirs");
    EXPECT_EQ(get(*store, "k"), "mine");
    EXPECT_TRUE(*run_shared(store->delete_raw("k")));
    set(*elsewhere, "k", "back");
    EXPECT_EQ(get(*store, "k"), std::nullopt);
    EXPECT_FALSE(*run_shared(store->delete_raw("never")));  // absence cached whether or not a row went
    sql("INSERT INTO kelto_config (key, value) VALUES ('" + stored("never") + "', 'late')");
    EXPECT_EQ(get(*store, "never"), std::nullopt);
    clock_->advance(30s);
    EXPECT_EQ(get(*store, "k"), "back");
    EXPECT_EQ(get(*store, "never"), "late");
}

TEST_F(PostgresConfigStoreTest, AnotherWritersRuleShowsOnceTheEntryIsThirtyWholeSecondsOld) {
    auto store = make();
    auto elsewhere = other();

    EXPECT_FALSE(flag(*store, "f", false));  // no rule: absence cached
    set_flag(*elsewhere, "f", FlagRule::on());
    clock_->advance(29'999ms);
    EXPECT_FALSE(flag(*store, "f", false));
    clock_->advance(1ms);
    EXPECT_TRUE(flag(*store, "f", false));

    set_flag(*store, "f", FlagRule::off());
    EXPECT_FALSE(flag(*store, "f", true));  // at once
    EXPECT_TRUE(*run_shared(elsewhere->delete_flag("f")));
    EXPECT_FALSE(flag(*store, "f", true));  // still the cached Off
    clock_->advance(30s);
    EXPECT_TRUE(flag(*store, "f", true));  // no rule any more: the default

    EXPECT_FALSE(*run_shared(store->delete_flag("f")));
    set_flag(*elsewhere, "f", FlagRule::on());
    EXPECT_FALSE(flag(*store, "f", false));  // delete_flag cached absence
}

TEST_F(PostgresConfigStoreTest, OverrideWinsOverTheCacheAndIsNeverCached) {
    auto store = make();
    auto elsewhere = other();
    set(*store, "k", "stored");
    env_->set("KELTO_CFG_k", "env");
    EXPECT_EQ(get(*store, "k"), "env");
    env_->unset("KELTO_CFG_k");
    EXPECT_EQ(get(*store, "k"), "stored");

    // An override answers without the store: nothing, not even absence, is cached for it.
    env_->set("KELTO_CFG_fresh", "env");
    EXPECT_EQ(get(*store, "fresh"), "env");
    env_->unset("KELTO_CFG_fresh");
    set(*elsewhere, "fresh", "stored elsewhere");
    EXPECT_EQ(get(*store, "fresh"), "stored elsewhere");
}

TEST_F(PostgresConfigStoreTest, TheCacheHoldsTenThousandEntries) {
    auto store = make();
    auto elsewhere = other();
    constexpr int kEntries = 10'000;
    for (int i = 0; i < kEntries; ++i) ASSERT_EQ(get(*store, "k" + std::to_string(i)), std::nullopt);
    EXPECT_EQ(store->cached_values(), static_cast<std::size_t>(kEntries));
    set(*elsewhere, "k0", "changed");
    EXPECT_EQ(get(*store, "k0"), std::nullopt);  // cached absence

    // One more key, all entries fresh: the cache is emptied before it is stored.
    EXPECT_EQ(get(*store, "one more"), std::nullopt);
    EXPECT_EQ(store->cached_values(), 1u);
    EXPECT_EQ(get(*store, "k0"), "changed");
    EXPECT_EQ(store->cached_flags(), 0u);  // the two caches are apart
}

TEST_F(PostgresConfigStoreTest, DatabaseDownValuesFailFlagsAnswerTheirDefaultOrTheirFreshRule) {
    const auto [host, port] = test::host_port_of(db_->db.url());
    test::TcpProxy proxy(host, port);
    auto store = make(test::open_pool(test::url_via(db_->db.url(), "127.0.0.1", proxy.port()), config_pool(Duration::seconds(5))));

    set(*store, "k", "v");
    set_flag(*store, "on", FlagRule::on());
    set_flag(*store, "everyone", FlagRule::percent(100));
    EXPECT_EQ(get(*store, "missing"), std::nullopt);
    proxy.cut();

    // Fresh entries answer without a query: the database cannot be reached.
    EXPECT_EQ(get(*store, "k"), "v");
    EXPECT_EQ(get(*store, "missing"), std::nullopt);
    EXPECT_TRUE(flag(*store, "on", false));
    EXPECT_TRUE(flag(*store, "everyone", false, "t"));

    auto down = run_shared(store->get_raw("other"));
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error().display(), "backend unavailable: database temporarily unavailable");
    EXPECT_TRUE(down.error().retryable());
    EXPECT_TRUE(flag(*store, "unknown", true));
    EXPECT_FALSE(flag(*store, "unknown", false, "t"));

    // A failed write leaves the cache as it was.
    auto refused = run_shared(store->set_raw("k", "w"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), Error::Kind::Unavailable);
    EXPECT_FALSE(run_shared(store->set_flag("on", FlagRule::off())));
    EXPECT_FALSE(run_shared(store->delete_raw("k")));
    EXPECT_EQ(get(*store, "k"), "v");
    EXPECT_TRUE(flag(*store, "on", false));

    // Stale entries need the database: values fail, flags fall back to the default.
    clock_->advance(30s);
    EXPECT_FALSE(run_shared(store->get_raw("k")));
    EXPECT_FALSE(flag(*store, "on", false));

    // The same store works again once the database is back, and its pool's
    // back-off from the failed connects (at most a second) has passed.
    proxy.restore();
    const auto until = std::chrono::steady_clock::now() + 60s;  // only catches a hang
    while (!run_shared(store->get_raw("k")) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(get(*store, "k"), "v");
    EXPECT_TRUE(flag(*store, "on", false));
}

TEST_F(PostgresConfigStoreTest, AReadOverlappedByItsStoresWriteKeepsTheWrite) {
    auto store = make();
    ConfigStore* s = store.get();
    sql("INSERT INTO kelto_config (key, value) VALUES ('" + stored("k") + "', 'old'), ('" + stored("d") + "', 'old')");
    sql("INSERT INTO kelto_flags (key, rule) VALUES ('" + stored("f") + "', '\"On\"')");

    // Each read has its answer in hand when a write through the same store completes.
    hook_->arm(CacheFillPoint::ValueRead, "k", [s] { return write_value(s, "k", "new"); });
    EXPECT_EQ(get(*store, "k"), "old");
    ASSERT_TRUE(hook_->fired());
    EXPECT_EQ(get(*store, "k"), "new");

    hook_->arm(CacheFillPoint::ValueRead, "d", [s] { return remove_value(s, "d"); });
    EXPECT_EQ(get(*store, "d"), "old");
    ASSERT_TRUE(hook_->fired());
    EXPECT_EQ(get(*store, "d"), std::nullopt);

    hook_->arm(CacheFillPoint::FlagRead, "f", [s] { return write_rule(s, "f", FlagRule::off()); });
    EXPECT_TRUE(flag(*store, "f", false));
    ASSERT_TRUE(hook_->fired());
    EXPECT_FALSE(flag(*store, "f", true));

    // None of this came from a query: an outside change stays unseen for 30 s.
    sql("UPDATE kelto_config SET value = 'outside' WHERE key = '" + stored("k") + "'");
    EXPECT_EQ(get(*store, "k"), "new");
}

TEST_F(PostgresConfigStoreTest, OverlappingWritesThroughOneStoreLeaveTheDatabasesAnswer) {
    auto store = make();
    ConfigStore* s = store.get();
    // The first write's statement is done; a second write runs to its end before the first updates the cache.
    hook_->arm(CacheFillPoint::ValueWrite, "k", [s] { return write_value(s, "k", "second"); });
    set(*store, "k", "first");
    ASSERT_TRUE(hook_->fired());
    EXPECT_EQ(get(*store, "k"), "second");

    hook_->arm(CacheFillPoint::FlagWrite, "f", [s] { return write_rule(s, "f", FlagRule::off()); });
    set_flag(*store, "f", FlagRule::on());
    ASSERT_TRUE(hook_->fired());
    EXPECT_FALSE(flag(*store, "f", true));
}

TEST_F(PostgresConfigStoreTest, RulesWrittenByOtherMeans) {
    auto store = make();
    struct Row {
        const char* name;
        std::string json;
        std::optional<bool> decoded;  // the answer for targeting key "t"; nullopt: the default
    };
    const std::vector<Row> rows = {
        {"unknown name", "\"Maybe\"", std::nullopt},
        {"two members", "{\"On\": null, \"Off\": null}", std::nullopt},
        {"Percent above 255", "{\"Percent\": 300}", std::nullopt},
        {"Percent not an integer", "{\"Percent\": 1.5}", std::nullopt},
        {"AllowList of numbers", "{\"AllowList\": [1]}", std::nullopt},
        {"an array", "[1]", std::nullopt},
        {"On with null", "{\"On\": null}", true},
        {"Off with null", "{\"Off\": null}", false},
        {"Percent above 100 is everyone", "{\"Percent\": 150}", true},
        {"spaced AllowList", "{ \"AllowList\" : [ \"t\" ] }", true},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& row = rows[i];
        SCOPED_TRACE(row.name);
        const std::string key = "r" + std::to_string(i);
        sql("INSERT INTO kelto_flags (key, rule) VALUES ('" + stored(key) + "', '" + row.json + "')");
        if (row.decoded) {
            EXPECT_EQ(flag(*store, key, !*row.decoded, "t"), *row.decoded);
        } else {
            EXPECT_TRUE(flag(*store, key, true, "t"));
            EXPECT_FALSE(flag(*store, key, false, "t"));
        }
    }
    // An undecodable row is not cached: once mended it answers at the next call.
    sql("UPDATE kelto_flags SET rule = '\"On\"' WHERE key = '" + stored("r0") + "'");
    EXPECT_TRUE(flag(*store, "r0", false));
}

TEST_F(PostgresConfigStoreTest, OperationsButFlagRecordMetricsAndSpans) {
    auto rec = std::make_shared<obs::CapturingRecorder>();
    obs::ScopedRecorder scoped(rec);
    auto store = make();
    env_->set("KELTO_CFG_from.env", "x");
    ASSERT_TRUE(run_shared(store->set_raw("k", "four")));
    ASSERT_TRUE(run_shared(store->get_raw("k")));         // cache hit: counted all the same
    ASSERT_TRUE(run_shared(store->get_raw("from.env")));  // environment hit
    ASSERT_FALSE(run_shared(store->get_raw("")));
    ASSERT_FALSE(run_shared(store->set_flag("f", FlagRule::percent(101))));
    ASSERT_TRUE(run_shared(store->delete_raw("k")));
    ASSERT_TRUE(run_shared(store->delete_flag("f")));
    (void)flag(*store, "f", true);

    using L = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(rec->counter_total("kelto_ops_total", L{{"op", "get_raw"}, {"outcome", "ok"}}), 2.0);
    EXPECT_EQ(rec->counter_total("kelto_ops_total", L{{"op", "get_raw"}, {"outcome", "invalid"}}), 1.0);
    EXPECT_EQ(rec->counter_total("kelto_errors_total", L{{"op", "set_flag"}, {"variant", "invalid"}}), 1.0);
    for (const char* op : {"set_raw", "delete_raw", "delete_flag"})
        EXPECT_EQ(rec->counter_total("kelto_ops_total", L{{"primitive", "config"}, {"op", op}, {"outcome", "ok"}}), 1.0)
            << op;
    EXPECT_EQ(rec->counter_total("kelto_ops_total", L{{"op", "flag"}}), 0.0);

    std::map<std::string, std::vector<std::string>> fields;
    std::map<std::string, obs::FieldValue> hashes;
    for (const auto& span : rec->spans()) {
        EXPECT_EQ(span.target, "keltolib::config_store::postgres");
        auto& names = fields[span.name];
        names.clear();
        for (const auto& f : span.fields) names.emplace_back(f.name);
        if (const auto* h = span.field("config.key_hash")) hashes[span.name] = *h;
    }
    using V = std::vector<std::string>;
    EXPECT_EQ(fields["kelto.config.get_raw"], (V{"config.key_hash", "config.source", "outcome", "error.variant"}));
    EXPECT_EQ(fields["kelto.config.set_raw"], (V{"config.key_hash", "config.value_bytes", "outcome", "error.variant"}));
    EXPECT_EQ(fields["kelto.config.set_flag"], (V{"config.key_hash", "outcome", "error.variant"}));
    EXPECT_EQ(fields["kelto.config.flag"], (V{"config.key_hash", "flag.result", "flag.reason"}));
    EXPECT_EQ(hashes["kelto.config.flag"], obs::FieldValue(short_hash("f")));
    EXPECT_EQ(hashes["kelto.config.delete_raw"], obs::FieldValue(short_hash("k")));  // the caller's key, not namespaced
}

}  // namespace
}  // namespace kelto
