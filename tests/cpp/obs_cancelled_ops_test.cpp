// Cancelled calls of the PostgreSQL stores, run as the binding runs them
// (cancellation reaches the operation as an outcome, not as an exception),
// record nothing: no metric and no outcome on the span, whichever store.

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "auth/auth_store.hpp"
#include "blob/blob_store.hpp"
#include "config_store/config_store.hpp"
#include "kv/kv_store.hpp"
#include "lib/kelto.hpp"
#include "obs/capturing_recorder.hpp"
#include "pubsub/pubsub.hpp"
#include "queue/queue.hpp"
#include "ratelimit/rate_limiter.hpp"
#include "schedule/scheduler.hpp"
#include "support/client.hpp"
#include "support/pg_support.hpp"
#include "support/wait_until.hpp"

namespace kelto {
namespace {

using test::run_shared;
using test::wait_until;

// One libpq session of the test's own, next to the client's pool.
class Session {
public:
    explicit Session(const std::string& url) : conn_(PQconnectdb(url.c_str())) {
        EXPECT_EQ(PQstatus(conn_), CONNECTION_OK) << PQerrorMessage(conn_);
    }
    ~Session() { PQfinish(conn_); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    void exec(const std::string& sql) {
        PGresult* r = PQexec(conn_, sql.c_str());
        EXPECT_TRUE(PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK)
            << sql << ": " << PQerrorMessage(conn_);
        PQclear(r);
    }
    long long count(const std::string& sql) {
        PGresult* r = PQexec(conn_, sql.c_str());
        long long n = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1 ? std::atoll(PQgetvalue(r, 0, 0)) : -1;
        PQclear(r);
        return n;
    }

private:
    PGconn* conn_;
};

// The outcome of a store call as text: "ok" or the error's display.
template <class T>
asio::awaitable<std::string> outcome_of(asio::awaitable<Result<T>> op) {
    auto r = co_await std::move(op);
    co_return r ? std::string("ok") : r.error().display();
}

// As the binding runs a call: cancellation does not throw at the next
// suspension but is left for the operation to notice and answer.
asio::awaitable<void> run_like_the_binding(asio::awaitable<std::string> op, std::shared_ptr<std::string> outcome,
                                           std::shared_ptr<std::atomic<bool>> done) {
    co_await asio::this_coro::throw_if_cancelled(false);
    *outcome = co_await std::move(op);
    done->store(true);
}

struct Call {
    const char* name;
    std::function<asio::awaitable<std::string>(const Kelto&)> start;
};

// Calls in flight on a thread of their own, each with its cancellation signal.
class Calls {
public:
    Calls() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
    ~Calls() {
        work_.reset();
        io_.stop();
        thread_.join();
    }

    void start(asio::awaitable<std::string> op) {
        auto& call = calls_.emplace_back();
        asio::post(io_, [this, &call, op = std::move(op)]() mutable {
            asio::co_spawn(io_, run_like_the_binding(std::move(op), call.outcome, call.done),
                           asio::bind_cancellation_slot(call.signal.slot(), asio::detached));
        });
    }
    void cancel_all() {
        asio::post(io_, [this] {
            for (auto& call : calls_) call.signal.emit(asio::cancellation_type::terminal);
        });
    }
    bool all_done() const {
        for (const auto& call : calls_)
            if (!call.done->load()) return false;
        return true;
    }
    const std::string& outcome(std::size_t i) const { return *calls_[i].outcome; }

private:
    struct InFlight {
        asio::cancellation_signal signal;
        std::shared_ptr<std::string> outcome = std::make_shared<std::string>();
        std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
    };
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::deque<InFlight> calls_;  // stable addresses: the signals are bound where they live
    std::thread thread_;
};

const char* const kAllTables =
    "kelto_kv, kelto_sessions, kelto_api_keys, kelto_auth_tokens, kelto_config, kelto_flags, kelto_schedules, "
    "kelto_ratelimit, kelto_blobs, kelto_jobs, kelto_job_dedup";

class CancelledOpsTest : public ::testing::Test {
protected:
    void SetUp() override {
        KELTO_PG_URL_OR_SKIP(server);
        db_.emplace(server);
        // Lock waits outlast any slow machine: only the cancellation ends them.
        auto client = test::start_client("[postgres]\nurl = \"" + db_->url() +
                                         "\"\nmax_connections = 20\nlock_timeout_ms = 600000\n"
                                         "statement_timeout_ms = 600000\n");
        ASSERT_TRUE(client) << client.error().display();
        client_ = *client;
    }

    std::optional<test::TestDatabase> db_;
    std::shared_ptr<Kelto> client_;
};

TEST_F(CancelledOpsTest, CallsCancelledMidStatementRecordNothing) {
    const std::vector<Call> calls = {
        {"kv.get", [](const Kelto& k) { return outcome_of(k.get<KvStore>()->get("k")); }},
        {"kv.set",
         [](const Kelto& k) { return outcome_of(k.get<KvStore>()->set("k", "v", std::nullopt, KvSetMode::Upsert)); }},
        {"kv.incr", [](const Kelto& k) { return outcome_of(k.get<KvStore>()->incr("n", 1)); }},
        {"kv.scan", [](const Kelto& k) { return outcome_of(k.get<KvStore>()->scan("", std::nullopt, 10)); }},
        {"auth.create_session", [](const Kelto& k) {
             return outcome_of(k.get<AuthStore>()->create_session("u", Duration::seconds(60), Duration::seconds(600)));
         }},
        {"auth.validate_session", [](const Kelto& k) { return outcome_of(k.get<AuthStore>()->validate_session("t")); }},
        {"config.get_raw", [](const Kelto& k) { return outcome_of(k.get<ConfigStore>()->get_raw("c")); }},
        {"config.set_raw", [](const Kelto& k) { return outcome_of(k.get<ConfigStore>()->set_raw("c", "1")); }},
        {"schedule.cron", [](const Kelto& k) {
             return outcome_of(k.get<Scheduler>()->cron("nightly", "0 3 * * *", "q", "p", std::nullopt));
         }},
        {"ratelimit.check", [](const Kelto& k) {
             return outcome_of(k.get<RateLimiter>()->check("b", "k", Limit{5, Duration::seconds(60)}, FailOpen::Deny));
         }},
        {"blob.put", [](const Kelto& k) { return outcome_of(k.get<BlobStore>()->put("b", "body", {})); }},
        {"queue.enqueue", [](const Kelto& k) { return outcome_of(k.get<Queue>()->enqueue("q", "p", {})); }},
    };

    Session blocker(db_->url()), watcher(db_->url());
    blocker.exec("BEGIN");
    blocker.exec(std::string("LOCK TABLE ") + kAllTables + " IN ACCESS EXCLUSIVE MODE");

    auto rec = std::make_shared<obs::CapturingRecorder>();
    {
        obs::ScopedRecorder scoped(rec);
        Calls running;
        for (const auto& call : calls) running.start(call.start(*client_));
        // Every call is on the server, waiting for a table: mid-statement.
        const std::string waiting =
            "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND wait_event_type = 'Lock'";
        ASSERT_TRUE(wait_until([&] { return watcher.count(waiting) >= static_cast<long long>(calls.size()); }))
            << watcher.count(waiting) << " of " << calls.size() << " calls reached the server";
        running.cancel_all();
        ASSERT_TRUE(wait_until([&] { return running.all_done(); }));
        for (std::size_t i = 0; i < calls.size(); ++i)
            EXPECT_NE(running.outcome(i), "ok") << calls[i].name << " ran to its end despite the cancellation";
    }
    blocker.exec("ROLLBACK");

    EXPECT_TRUE(rec->metrics().empty()) << rec->metrics().size() << " metrics, first "
                                        << rec->metrics().front().name;
    EXPECT_EQ(rec->counter_total("kelto_errors_total"), 0.0);
    const auto spans = rec->spans();
    EXPECT_EQ(spans.size(), calls.size());
    for (const auto& span : spans) {
        ASSERT_NE(span.field("outcome"), nullptr) << span.name;
        EXPECT_TRUE(std::holds_alternative<std::monostate>(*span.field("outcome"))) << span.name;
        EXPECT_TRUE(std::holds_alternative<std::monostate>(*span.field("error.variant"))) << span.name;
    }

    // The same calls uncancelled are recorded as usual, and the client works.
    rec->clear();
    obs::ScopedRecorder scoped(rec);
    for (const auto& call : calls) EXPECT_EQ(run_shared(call.start(*client_)), "ok") << call.name;
    EXPECT_EQ(rec->counter_total("kelto_ops_total", {{"outcome", "ok"}}), static_cast<double>(calls.size()));
}

// Publishing takes no table lock: its call is cancelled while it waits for a
// connection of a pool whose every one is taken.
TEST_F(CancelledOpsTest, PublishCancelledWhileWaitingForAConnectionRecordsNothing) {
    auto narrow =
        test::start_client("[postgres]\nurl = \"" + db_->url() + "\"\nmax_connections = 2\nlock_timeout_ms = 600000\n");
    ASSERT_TRUE(narrow) << narrow.error().display();
    auto pubsub = (*narrow)->get<PubSub>();
    auto kv = (*narrow)->get<KvStore>();

    auto rec = std::make_shared<obs::CapturingRecorder>();
    obs::ScopedRecorder scoped(rec);
    Session blocker(db_->url());
    blocker.exec("BEGIN");
    blocker.exec("LOCK TABLE kelto_kv IN ACCESS EXCLUSIVE MODE");
    {
        Calls running;
        // Two sets stuck behind the lock hold both connections.
        running.start(outcome_of(kv->set("hold-1", "v", std::nullopt, KvSetMode::Upsert)));
        running.start(outcome_of(kv->set("hold-2", "v", std::nullopt, KvSetMode::Upsert)));
        Session watcher(db_->url());
        ASSERT_TRUE(wait_until([&] {
            return watcher.count("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                                 "AND wait_event_type = 'Lock'") == 2;
        }));
        // The publish cannot have a connection before a set lets it go:
        // cancelled before or during its wait for one, it never runs.
        Calls publishing;
        publishing.start(outcome_of(pubsub->publish("t", "m")));
        publishing.cancel_all();
        ASSERT_TRUE(wait_until([&] { return publishing.all_done(); }));
        EXPECT_NE(publishing.outcome(0), "ok");
        running.cancel_all();
        ASSERT_TRUE(wait_until([&] { return running.all_done(); }));
    }
    blocker.exec("ROLLBACK");
    EXPECT_EQ(rec->counter_total("kelto_ops_total"), 0.0);
    EXPECT_EQ(rec->counter_total("kelto_errors_total"), 0.0);
}

}  // namespace
}  // namespace kelto
