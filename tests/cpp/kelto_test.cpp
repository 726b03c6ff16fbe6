#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "kv/kv_store.hpp"
#include "lib/kelto.hpp"
#include "pg/embedded/server_build.hpp"
#include "pg/open_database.hpp"
#include "pubsub/postgres_pubsub.hpp"
#include "pubsub/pubsub.hpp"
#include "support/block_on.hpp"
#include "support/client.hpp"
#include "support/pg_support.hpp"

namespace fs = std::filesystem;

namespace kelto {
namespace {

using test::run_shared;
using test::start_client;

asio::awaitable<bool> closed(std::shared_ptr<Kelto> client) {
    co_await client->close();
    co_return true;
}

// Closes `client` on the shared runtime and waits for the close to end.
void close(const std::shared_ptr<Kelto>& client) { (void)run_shared(closed(client)); }

Status set_key(const std::shared_ptr<Kelto>& client, const std::string& key) {
    auto done = run_shared(client->get<KvStore>()->set(key, "v", std::nullopt, KvSetMode::Upsert));
    if (!done) return std::move(done).error();
    return ok();
}

bool server_running(const std::string& embedded_dir) { return fs::exists(embedded_dir + "/data/postmaster.pid"); }

// Waits until the embedded server in `embedded_dir` is gone; the limit only catches a hang.
bool server_gone(const std::string& embedded_dir) {
    for (int i = 0; i < 600 && server_running(embedded_dir); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return !server_running(embedded_dir);
}

class KeltoTest : public ::testing::Test {
protected:
    void SetUp() override {
        KELTO_PG_URL_OR_SKIP(server);
        server_ = server;
        db_.emplace(server);
    }
    std::string toml(const std::string& extra = "") const {
        return "[postgres]\nurl = \"" + db_->url() + "\"\nmax_connections = 4\n" + extra;
    }
    // Sessions the server has open on the client's database, but the one asking.
    long long sessions() const {
        auto n = db_->value("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                            "AND pid <> pg_backend_pid()");
        return n ? std::stoll(*n) : -1;
    }
    std::string server_;
    std::optional<test::TestDatabase> db_;
};

TEST_F(KeltoTest, AssemblesKvOnPostgresAndInMemory) {
    auto durable = start_client(toml());
    ASSERT_TRUE(durable) << durable.error().display();
    EXPECT_EQ((*durable)->postgres_url(), db_->url());
    auto report = (*durable)->backend_report();
    // kv comes first in report order, whichever other primitives are wired in.
    ASSERT_FALSE(report.empty());
    EXPECT_EQ(report[0].primitive, "kv");
    EXPECT_EQ(report[0].provider, "postgres");
    EXPECT_TRUE(report[0].durable);
    EXPECT_EQ(report[0].caveats, "none");
    ASSERT_TRUE(*run_shared((*durable)->get<KvStore>()->set("k", "v", std::nullopt, KvSetMode::Upsert)));
    EXPECT_TRUE(run_shared((*durable)->maintain()));

    auto memory = start_client(toml("[backends]\nkv = \"memory\"\n"));
    ASSERT_TRUE(memory) << memory.error().display();
    report = (*memory)->backend_report();
    EXPECT_EQ(report[0].provider, "memory");
    EXPECT_FALSE(report[0].durable);
    EXPECT_EQ(report[0].caveats, "in-process, not shared across replicas");
    EXPECT_EQ(*run_shared((*memory)->get<KvStore>()->get("k")), std::nullopt);  // its own store
}

TEST_F(KeltoTest, TwoClientsStartingAtOnceBothSucceed) {
    Result<std::shared_ptr<Kelto>> a = Error::not_found(), b = Error::not_found();
    std::thread ta([&] { a = start_client(toml()); });
    std::thread tb([&] { b = start_client(toml()); });
    ta.join();
    tb.join();
    ASSERT_TRUE(a) << a.error().display();
    ASSERT_TRUE(b) << b.error().display();
    ASSERT_TRUE(*run_shared((*a)->get<KvStore>()->set("seen", "yes", std::nullopt, KvSetMode::Upsert)));
    EXPECT_EQ(*run_shared((*b)->get<KvStore>()->get("seen")), "yes");
}

TEST_F(KeltoTest, CloseRefusesNewCallsWaitsForThoseInFlightThenClosesThePools) {
    auto client = start_client(toml());
    ASSERT_TRUE(client) << client.error().display();
    Gate::Pass call = (*client)->enter();
    ASSERT_TRUE(call);

    // Returns at once although a call is in flight; from now on calls are refused.
    Kelto::close_later(*client);
    EXPECT_TRUE((*client)->closing());
    EXPECT_FALSE((*client)->enter());

    // A second close waits for the first, which waits for the call: its
    // stores keep working meanwhile.
    auto second = std::async(std::launch::async, [c = *client] { close(c); });
    EXPECT_TRUE(set_key(*client, "during"));
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    call.reset();
    ASSERT_EQ(second.wait_for(std::chrono::seconds(60)), std::future_status::ready);

    auto after = set_key(*client, "after");
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().display(), "backend unavailable: database temporarily unavailable");
    close(*client);  // idempotent: returns at once
    EXPECT_FALSE((*client)->enter());
}

TEST_F(KeltoTest, CloseEndsThePubSubListenerAndItsStreams) {
    auto client = start_client(toml());
    ASSERT_TRUE(client) << client.error().display();
    auto stream = run_shared((*client)->get<PubSub>()->subscribe("t"));
    ASSERT_TRUE(stream) << stream.error().display();
    close(*client);
    auto end = run_shared(stream->next());
    EXPECT_FALSE(end.has_value());  // ended, not a payload or an error
}

// A start that fails at its last step (the filesystem blob store's root
// cannot be made) closes what it had made, the way close() does: the
// backends, here a pub/sub handed in with its listener running, then the
// pools it opened and migrated on.
TEST_F(KeltoTest, AFailedStartClosesTheBackendsAndPoolsItMade) {
    test::TestDatabase listen_db(server_);
    auto pubsub_pool = run_shared(pg::connect_pool(pg::test::test_config(listen_db.url())));
    ASSERT_TRUE(pubsub_pool) << pubsub_pool.error().display();
    auto pubsub = std::make_shared<PostgresPubSub>(pg::test::test_config(listen_db.url()), "", *pubsub_pool);
    auto stream = run_shared(pubsub->subscribe("t"));
    ASSERT_TRUE(stream) << stream.error().display();

    char tmpl[] = "/tmp/kelto-notadir-XXXXXX";
    const int fd = ::mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    ::close(fd);
    auto config = Config::from_toml(toml("[blob]\nbackend = \"fs\"\nfs_root = \"" + std::string(tmpl) + "/blobs\"\n"));
    ASSERT_TRUE(config) << config.error().display();
    auto failed = run_shared(Kelto::from_config(std::move(*config), PrebuiltBackends{}.with<PubSub>(pubsub)));
    ::unlink(tmpl);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().display().find("could not create blob root directory"), std::string::npos)
        << failed.error().display();

    auto later = run_shared(pubsub->subscribe("u"));
    ASSERT_FALSE(later) << "the listener was left running";
    EXPECT_EQ(later.error().display(), "backend unavailable: pubsub broker has stopped");
    EXPECT_FALSE(run_shared(stream->next()).has_value());  // ended
    // The server notes a closed session a moment after the client closed it.
    for (int i = 0; i < 300 && sessions() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(sessions(), 0);
    (*pubsub_pool)->close();
}

TEST_F(KeltoTest, ChecksComeBeforeAnyConnection) {
    auto bad =
        start_client("[postgres]\nurl = \"postgresql://nobody@127.0.0.1:1/none\"\n[kelto]\nnamespace = \"a:b\"\n");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().display(),
              "configuration error: namespace must not contain ':' (it is the reserved namespace separator)");
}

TEST(KeltoOutageTest, StoppedServerIsRetryableAndTheClientRecovers) {
    KELTO_OWN_SERVER_OR_SKIP(server);
    auto client = start_client("[postgres]\nurl = \"" + server.url() + "\"\nacquire_timeout_secs = 5\n");
    ASSERT_TRUE(client) << client.error().display();
    auto& kv = *(*client)->get<KvStore>();
    ASSERT_TRUE(*run_shared(kv.set("k", "before", std::nullopt, KvSetMode::Upsert)));

    server.stop();
    auto down = run_shared(kv.get("k"));
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error().display(), "backend unavailable: database temporarily unavailable");
    EXPECT_TRUE(down.error().retryable());

    ASSERT_TRUE(server.start());
    Result<std::optional<Bytes>> back = Error::not_found();
    for (int i = 0; i < 3 && !back; ++i) back = run_shared(kv.get("k"));  // stale pooled connections go first
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, "before");
}

TEST(KeltoEmbeddedTest, FailureAfterTheServerStartedStopsIt) {
    if (!pg::find_server_bin_dir(17)) GTEST_SKIP() << "no PostgreSQL 17 build installed";
    char tmpl[] = "/tmp/kelto-partial-XXXXXX";
    std::string root = ::mkdtemp(tmpl);
    ::chmod(root.c_str(), 0755);
    auto failed = start_client("[postgres]\nembedded = true\nembedded_dir = \"" + root +
                        "/pg\"\n[databases.kv]\nurl = \"postgresql://postgres@127.0.0.1:1/nowhere\"\n"
                        "acquire_timeout_secs = 2\n");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), Error::Kind::Config);
    EXPECT_TRUE(fs::exists(root + "/pg/data/postgresql.conf"));  // it did start...

    // ...and was stopped again before the failure came back: a start right
    // away finds the directory free.
    auto ok_client = start_client("[postgres]\nembedded = true\nembedded_dir = \"" + root + "/pg\"\n");
    ASSERT_TRUE(ok_client) << ok_client.error().display();
    EXPECT_NE((*ok_client)->postgres_url().find("/kelto"), std::string::npos);
    ASSERT_TRUE(*run_shared((*ok_client)->get<KvStore>()->set("k", "v", std::nullopt, KvSetMode::Upsert)));
    close(*ok_client);
    EXPECT_FALSE(server_running(root + "/pg"));
    std::error_code ec;
    fs::remove_all(root, ec);
}

// What an init cancelled after the client was built does: the client is
// dropped on the caller's thread (a loop thread, in Python), which must not
// wait for the server to stop.
TEST(KeltoEmbeddedTest, ADroppedClientIsClosedInTheBackground) {
    if (!pg::find_server_bin_dir(17)) GTEST_SKIP() << "no PostgreSQL 17 build installed";
    char tmpl[] = "/tmp/kelto-dropped-XXXXXX";
    std::string root = ::mkdtemp(tmpl);
    ::chmod(root.c_str(), 0755);
    const std::string dir = root + "/pg";
    auto client = start_client("[postgres]\nembedded = true\nembedded_dir = \"" + dir + "\"\n");
    ASSERT_TRUE(client) << client.error().display();
    // A call in flight holds the close up, so nothing can have stopped the
    // server by the time close_later returns unless close_later did it.
    Gate::Pass call = (*client)->enter();
    Kelto::close_later(std::move(*client));
    EXPECT_TRUE(server_running(dir));
    call.reset();
    EXPECT_TRUE(server_gone(dir));

    // A start right away finds the directory free.
    auto again = start_client("[postgres]\nembedded = true\nembedded_dir = \"" + dir + "\"\n");
    ASSERT_TRUE(again) << again.error().display();
    close(*again);
    EXPECT_FALSE(server_running(dir));
    std::error_code ec;
    fs::remove_all(root, ec);
}

}  // namespace
}  // namespace kelto
