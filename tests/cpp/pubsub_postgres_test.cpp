/*
 * Runs the shared pub/sub conformance suite against PostgresPubSub, then adds PostgreSQL-specific
 * tests. Most tests share one database from shared_db() and keep apart by random namespaces. The
 * outage tests instead each stop and start a server of their own, reached through a pool that
 * connects only on use. Reconnection and broker shutdown happen in the background, so
 * delivery_resumes and expires_within poll against deadlines rather than awaiting one event. Tests
 * read inspect_listener snapshots (channels, LISTEN count, connection count, backend pid) before
 * and after each event and compare them.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include "common/keys.hpp"
#include "obs/capturing_recorder.hpp"
#include "pg/pool.hpp"
#include "pubsub/postgres_pubsub.hpp"
#include "pubsub_conformance.hpp"
#include "support/backend_info.hpp"
#include "support/pg_support.hpp"

namespace kelto::test::ps {
namespace {

using namespace std::chrono_literals;

// Every client built from this config gets six connections and a 5 s acquire timeout. shared_db
// passes an empty url here, and make_postgres later passes the shared database's own url.
DatabaseConfig database(const std::string& url) {
    DatabaseConfig cfg;
    cfg.url = url;
    cfg.max_connections = 6;
    cfg.acquire_timeout = Duration::seconds(5);
    return cfg;
}

// A pool that connects only when used: for servers that are down at first.
std::shared_ptr<pg::Pool> lazy_pool(const std::string& url) {
    // Smaller than database(): four connections and a 3 s acquire timeout, which bounds how long
    // one acquire waits while the server is down.
    return pg::test::make_pool(url, {.max_connections = 4, .acquire_timeout = Duration::seconds(3)});
}

// One database shared by every PostgreSQL pub/sub test of this run (pub/sub
// needs no tables; namespaces keep the tests apart).
SharedDatabase* shared_db() {
    // A function-local static, so it is built once, on the first call, and lives to program exit.
    // The raw pointer that db.get() hands out therefore stays valid in every test.
    static const auto db = SharedDatabase::on_test_server(database(""), false);
    return db.get();
}

// Each call builds a new PostgresPubSub but reuses the shared pool. The namespace alone decides
// which channels it uses, so two clients on one namespace reach each other.
std::shared_ptr<PostgresPubSub> make_postgres(std::string ns) {
    auto* db = shared_db();
    return std::make_shared<PostgresPubSub>(database(db->db.url()), std::move(ns), db->pool);
}

// A single harness, flagged as remote and as needing the test server.
std::vector<PubSubHarness> postgres_harnesses() {
    return {PubSubHarness{"Postgres", [](std::string ns) { return std::shared_ptr<PubSub>(make_postgres(ns)); },
                          /*remote=*/true, /*on_test_server=*/true}};
}

}  // namespace

// The harness name becomes the parameter suffix of every generated test name, so each test appears
// as Postgres/PubSubConformance.<Test>/Postgres.
INSTANTIATE_TEST_SUITE_P(Postgres, PubSubConformance, ::testing::ValuesIn(postgres_harnesses()),
                         [](const auto& info) { return info.param.name; });

namespace {

// Unwraps the stream or throws with the error's text, so a test stops loudly instead of going on
// with an empty result.
pubsub::SubscriptionStream subscribe(PostgresPubSub& ps, std::string topic) {
    auto s = run_ps(ps.subscribe(std::move(topic)));
    if (!s) throw std::runtime_error("subscribe failed: " + s.error().display());
    return std::move(*s);
}

// Same unwrapping as subscribe, for the listener snapshot.
pubsub::ListenerSnapshot inspect(PostgresPubSub& ps) {
    auto snap = run_ps(ps.inspect_listener());
    if (!snap) throw std::runtime_error("inspect failed: " + snap.error().display());
    return std::move(*snap);
}

// Publishes numbered probes until one reaches `stream`: payloads sent while
// the listener reconnects are lost by design, so no single one is awaited.
::testing::AssertionResult delivery_resumes(PubSub& ps, pubsub::SubscriptionStream& stream, const std::string& topic,
                                            std::chrono::seconds within = 30s) {
    auto deadline = std::chrono::steady_clock::now() + within;
    // Each round sends a fresh numbered probe and waits 300 ms for any probe. An earlier probe
    // that arrives late counts too, since any probe proves that delivery works again.
    for (int i = 0; std::chrono::steady_clock::now() < deadline; ++i) {
        (void)run_ps(ps.publish(topic, "probe " + std::to_string(i)));
        auto r = read_one(stream, 300ms);
        if (r.kind == Read::Kind::Payload && r.payload.starts_with("probe ")) return ::testing::AssertionSuccess();
        // A non-probe payload or an ended stream fails at once instead of being retried.
        if (r.kind != Read::Kind::Timeout) return ::testing::AssertionFailure() << "stream gave something else";
    }
    // With the default 30 s and 300 ms reads, this allows at most about 100 rounds, and fewer when
    // publishes are slow.
    return ::testing::AssertionFailure() << "no probe arrived within " << within.count() << " s";
}

// Polls every 20 ms until the weak handle expires, and returns false once the limit has passed.
// The broker stops in the background, so there is no event to await.
bool expires_within(const std::weak_ptr<const void>& handle, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!handle.expired()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

class PostgresPubSubTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Skips before any connection is made when no test server is set. Each test gets a
        // namespace of its own, so channels never collide across tests.
        KELTO_SKIP_WITHOUT_TEST_SERVER();
        ps_ = make_postgres("ps" + random_namespace(9));
    }
    std::shared_ptr<PostgresPubSub> ps_;
};

TEST_F(PostgresPubSubTest, SubscriptionsToOneTopicShareOneListenAndTheLastReleaseUnlistens) {
    // channel() maps a topic to its namespaced server-side channel name, which is the form the
    // snapshot lists.
    const std::string channel = *ps_->channel("shared");
    auto first = subscribe(*ps_, "shared");
    auto second = subscribe(*ps_, "shared");
    auto snap = inspect(*ps_);
    EXPECT_EQ(snap.channels, std::vector<std::string>{channel});
    // Two subscriptions but one LISTEN: the second joins the channel the first opened.
    EXPECT_EQ(snap.listen_statements, 1u);

    // Assigning an empty stream destroys the old one, which releases that subscription.
    first = pubsub::SubscriptionStream();
    EXPECT_EQ(inspect(*ps_).channels, std::vector<std::string>{channel});  // one subscriber left
    ASSERT_TRUE(run_ps(ps_->publish("shared", "still")).has_value());
    EXPECT_EQ(read_one(second), payload("still"));

    second = pubsub::SubscriptionStream();
    snap = inspect(*ps_);
    EXPECT_TRUE(snap.channels.empty());
    // The channel is gone after the last release, yet the count stays at 1. The count tracks
    // LISTENs issued, not channels held.
    EXPECT_EQ(snap.listen_statements, 1u);

    // Subscribing again LISTENs again; one listening connection throughout.
    auto again = subscribe(*ps_, "shared");
    snap = inspect(*ps_);
    EXPECT_EQ(snap.channels, std::vector<std::string>{channel});
    // The second LISTEN goes over the same connection, so the snapshot still counts one
    // connection.
    EXPECT_EQ(snap.listen_statements, 2u);
    EXPECT_EQ(snap.connections, 1u);
}

TEST_F(PostgresPubSubTest, AnotherClientOnTheSameDatabaseAndNamespaceReceives) {
    // A second client with a pool of its own, on the same database and the same empty namespace,
    // so it maps topics to the same channels as mine.
    auto other = std::make_shared<PostgresPubSub>(database(shared_db()->db.url()), "", open_pool(shared_db()->db.url(), database(shared_db()->db.url())));
    auto mine = make_postgres("");
    // s listens on a different random topic and must stay silent, showing that delivery goes by
    // topic.
    auto s = subscribe(*mine, "cross-client ps" + random_namespace(9));
    const std::string topic = "cross-client ps" + random_namespace(9);
    auto t = subscribe(*mine, topic);
    ASSERT_TRUE(run_ps(other->publish(topic, "from the other client")).has_value());
    EXPECT_EQ(read_one(t), payload("from the other client"));
    EXPECT_EQ(read_one(s, 200ms), timed_out());
}

TEST_F(PostgresPubSubTest, ALostListeningConnectionIsReplacedWithoutANewSubscribe) {
    const std::string channel = *ps_->channel("steady");
    auto s = subscribe(*ps_, "steady");
    auto before = inspect(*ps_);
    // Once ended (the timeout makes the server wait for that), the old
    // backend can no longer pass on a probe.
    shared_db()->db.exec("SELECT pg_terminate_backend(" + std::to_string(before.backend_pid) + ", 60000)");
    // Probes sent while the listener reconnects may be lost, so the test waits for any probe
    // rather than a particular one.
    EXPECT_TRUE(delivery_resumes(*ps_, s, "steady"));
    auto after = inspect(*ps_);
    EXPECT_NE(after.backend_pid, before.backend_pid);
    // Two connections after one replacement, against one in the sharing test above.
    EXPECT_EQ(after.connections, 2u);
    EXPECT_EQ(after.channels, std::vector<std::string>{channel});  // LISTENed again
}

TEST_F(PostgresPubSubTest, PublishIsTracedAndCountedRefusalsIncluded) {
    auto rec = std::make_shared<obs::CapturingRecorder>();
    obs::ScopedRecorder scoped(rec);
    ASSERT_TRUE(run_ps(ps_->publish("orders", "12345")).has_value());
    // An empty topic is refused, yet the refusal still produces a span and an ok/invalid count of
    // its own.
    auto refused = run_ps(ps_->publish("", "x"));
    ASSERT_FALSE(refused.has_value());

    using L = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(rec->counter_total("kelto_ops_total", L{{"primitive", "pubsub"}, {"op", "publish"}, {"outcome", "ok"}}), 1.0);
    EXPECT_EQ(rec->counter_total("kelto_ops_total", L{{"primitive", "pubsub"}, {"op", "publish"}, {"outcome", "invalid"}}),
              1.0);
    // Only the refusal counts as an error; the successful publish adds nothing here.
    EXPECT_EQ(rec->counter_total("kelto_errors_total", L{{"primitive", "pubsub"}, {"op", "publish"}}), 1.0);
    auto spans = rec->spans();
    ASSERT_EQ(spans.size(), 2u);
    EXPECT_EQ(spans[0].name, "kelto.pubsub.publish");
    EXPECT_EQ(spans[0].target, "keltolib::pubsub::postgres");
    // The topic appears only as its short_hash. The payload size is 5, the length of "12345".
    EXPECT_EQ(*spans[0].field("pubsub.topic_hash"), obs::FieldValue(short_hash("orders")));
    EXPECT_EQ(*spans[0].field("pubsub.payload_bytes"), obs::FieldValue(std::uint64_t{5}));
    EXPECT_EQ(*spans[1].field("outcome"), obs::FieldValue(std::string("invalid")));
    EXPECT_EQ(*spans[1].field("error.variant"), obs::FieldValue(std::string("invalid")));
}

TEST_F(PostgresPubSubTest, TheBrokerEndsWhenTheBackendAndItsSubscriptionsAreReleased) {
    auto s = subscribe(*ps_, "t");
    auto life = ps_->broker_lifetime();
    ASSERT_FALSE(life.expired());
    // Dropping the client alone does not stop the broker while s still holds it.
    ps_.reset();
    // A live subscription keeps the listener going...
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(life.expired());
    // ...until it goes too.
    s = pubsub::SubscriptionStream();
    // Once the last subscription goes, the broker must end within 30 s.
    EXPECT_TRUE(expires_within(life, 30s));
}

// Gives close() a bool result, so it can be run through run_ps and asserted on.
asio::awaitable<bool> closed(PostgresPubSub* ps) {
    co_await ps->close();
    co_return true;
}

TEST_F(PostgresPubSubTest, CloseEndsTheBrokerAndItsStreamsWhateverStillHoldsThem) {
    auto s = subscribe(*ps_, "t");
    auto life = ps_->broker_lifetime();
    ASSERT_FALSE(life.expired());
    // The subscription still holds the broker's queue: close ends the task
    // all the same, and returns once it has released its connection.
    ASSERT_TRUE(run_ps(closed(ps_.get())));
    EXPECT_TRUE(life.expired());
    EXPECT_EQ(read_one(s), ended());
    // After close, a new subscribe fails as Unavailable instead of starting a new broker.
    EXPECT_TRUE(failed_with(run_ps(ps_->subscribe("t")), Error::Kind::Unavailable, "pubsub broker has stopped"));
    ASSERT_TRUE(run_ps(closed(ps_.get())));  // idempotent
    // Publishing goes through the pool, which belongs to the pool's owner.
    EXPECT_TRUE(run_ps(ps_->publish("t", "still")).has_value());
}

// Built without I/O, so no broker exists until the first subscribe.
TEST_F(PostgresPubSubTest, DescribesItself) {
    EXPECT_EQ(describe_backend(*ps_), (BackendInfo{"pubsub", "postgres", false, "at-most-once, non-durable"}));
    EXPECT_TRUE(ps_->broker_lifetime().expired());  // built without I/O: no broker yet
}

// ---- outages, on a server of the test's own ----

TEST(PostgresPubSubOutageTest, AServerRestartMidStreamKeepsTheStreamsAndTheirDelivery) {
    // Skips unless the test can run a server of its own, which it then stops and restarts.
    KELTO_OWN_SERVER_OR_SKIP(server);
    // The lazy pool lets the client be built and used around the outage.
    auto ps = std::make_shared<PostgresPubSub>(database(server.url()), "app", lazy_pool(server.url()));
    auto s = subscribe(*ps, "live");
    ASSERT_TRUE(run_ps(ps->publish("live", "before")).has_value());
    EXPECT_EQ(read_one(s), payload("before"));

    server.stop();
    auto down = run_ps(ps->publish("live", "during"));
    ASSERT_FALSE(down.has_value());
    // A publish during the outage fails at once, and the error is marked retryable.
    EXPECT_EQ(down.error().display(), "backend unavailable: database temporarily unavailable");
    EXPECT_TRUE(down.error().retryable());
    EXPECT_EQ(read_one(s, 300ms), timed_out());  // the stream stays open, silent

    // A subscribe to a new topic made while the listener is away fails as
    // the listener's attempt to reconnect did, rather than waiting out an
    // outage of unknown length; a known topic is joined without the server.
    auto refused = run_ps(ps->subscribe("joined late"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(), "backend unavailable: database temporarily unavailable");
    EXPECT_TRUE(refused.error().retryable());
    // "live" already has a listened channel, so this second subscription joins without the server
    // and succeeds.
    auto second = subscribe(*ps, "live");

    ASSERT_TRUE(server.start());
    EXPECT_TRUE(delivery_resumes(*ps, s, "live"));
    EXPECT_TRUE(delivery_resumes(*ps, second, "live"));
    auto late = subscribe(*ps, "joined late");
    ASSERT_TRUE(run_ps(ps->publish("joined late", "welcome")).has_value());
    EXPECT_EQ(read_one(late), payload("welcome"));
    auto snap = inspect(*ps);
    // At least 2, because the listener replaced its connection once or more.
    EXPECT_GE(snap.connections, 2u);
    // The two channels are "live" and "joined late".
    EXPECT_EQ(snap.channels.size(), 2u);
}

TEST(PostgresPubSubOutageTest, AnUnreachableServerAtTheFirstSubscribeIsUnavailableThenRecovers) {
    KELTO_OWN_SERVER_OR_SKIP(server);
    server.stop();
    auto ps = std::make_shared<PostgresPubSub>(database(server.url()), "", lazy_pool(server.url()));
    auto refused = run_ps(ps->subscribe("t"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(), "backend unavailable: database temporarily unavailable");
    EXPECT_TRUE(refused.error().retryable());
    // The failed first subscribe leaves no broker behind.
    EXPECT_TRUE(ps->broker_lifetime().expired());  // nothing started, nothing left running

    ASSERT_TRUE(server.start());
    // With the server back, the same client subscribes without being rebuilt.
    auto s = subscribe(*ps, "t");
    ASSERT_TRUE(run_ps(ps->publish("t", "recovered")).has_value());
    EXPECT_EQ(read_one(s), payload("recovered"));
}

TEST(PostgresPubSubOutageTest, ReleasingTheClientDuringAnOutageEndsTheBroker) {
    KELTO_OWN_SERVER_OR_SKIP(server);
    // BrokerOptions is given 1000 ms, and the 1500 ms sleep below is sized against it.
    auto ps = std::make_shared<PostgresPubSub>(database(server.url()), "", lazy_pool(server.url()),
                                               pubsub::BrokerOptions{std::chrono::milliseconds(1000)});
    { auto s = subscribe(*ps, "t"); }
    auto life = ps->broker_lifetime();
    server.stop();
    // Long enough for the broker to lose its connection and fail a reconnect.
    std::this_thread::sleep_for(1500ms);
    // The broker is still alive after losing its connection, until its client goes.
    ASSERT_FALSE(life.expired());
    ps.reset();
    EXPECT_TRUE(expires_within(life, 30s)) << "the broker is still retrying after its client went away";
}

}  // namespace
}  // namespace kelto::test::ps
