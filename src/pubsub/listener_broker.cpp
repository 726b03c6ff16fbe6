#include "pubsub/listener_broker.hpp"

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <fcntl.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "common/db_error.hpp"
#include "common/seeded_hash.hpp"
#include "pg/row_reader.hpp"
#include "pubsub/pubsub_rules.hpp"
#include "runtime/waker.hpp"
#include "runtime/runtime.hpp"

namespace kelto::pubsub {
namespace {

using asio::experimental::as_tuple;
using Conn = std::unique_ptr<pg::Connection>;
using Descriptor = asio::posix::stream_descriptor;

std::string quoted_identifier(const std::string& name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

// A fresh listening connection LISTENing on every channel given. Any failure
// discards the connection.
asio::awaitable<pg::DbResult<Conn>> open_and_listen(pg::ConnectSettings settings, std::vector<std::string> channels) {
    auto opened = open_listener_connection(std::move(settings));
    auto conn = co_await std::move(opened);
    if (!conn) co_return std::move(conn).error();
    for (const auto& channel : channels) {
        auto listen = (*conn)->execute(listen_statement(channel));
        auto st = co_await std::move(listen);
        if (!st) co_return std::move(st).error();
    }
    co_return std::move(*conn);
}

asio::awaitable<bool> sleep_for(std::chrono::milliseconds delay) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    auto [ec] = co_await timer.async_wait(as_tuple(asio::use_awaitable));
    co_return !ec;
}

// Watches the listening connection's socket for input and rings the broker's
// waker when some arrives. It owns a duplicate of the socket, so it never
// closes libpq's. Edge-triggered underneath: arm it before reading the
// socket, so that input arriving during the read still rings.
class SocketWatch {
public:
    static std::shared_ptr<SocketWatch> open(const asio::any_io_executor& ex, pg::Connection& conn) {
        int fd = PQsocket(conn.native());
        if (fd < 0) return nullptr;
        int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (copy < 0) return nullptr;
        auto watch = std::make_shared<SocketWatch>(ex);
        asio::error_code ec;
        watch->descriptor_.assign(copy, ec);
        if (ec) {
            ::close(copy);
            return nullptr;
        }
        return watch;
    }
    explicit SocketWatch(const asio::any_io_executor& ex) : descriptor_(ex) {}

    // Rings `waker` at the next input (or failure) unless a ring is pending.
    static void arm(const std::shared_ptr<SocketWatch>& self, const std::shared_ptr<Waker>& waker) {
        if (self->pending_) return;
        self->pending_ = true;
        self->descriptor_.async_wait(Descriptor::wait_read, [self, waker](const asio::error_code&) {
            self->pending_ = false;
            waker->wake();
        });
    }
    void close() noexcept {
        asio::error_code ignored;
        descriptor_.close(ignored);
    }

private:
    Descriptor descriptor_;
    bool pending_ = false;  // touched on the broker's strand only
};

// Everything the broker task owns. Only the task touches it, one step at a
// time (it runs on a strand), so nothing here needs a lock. Every wait goes
// through the one waker, which requests, the queue's closing, socket input
// and finished statements all ring; after each wake the task looks at
// everything again.
class Broker {
public:
    Broker(Conn conn, pg::ConnectSettings settings, BrokerReceiver requests, BrokerOptions options)
        : conn_(std::move(conn)), settings_(std::move(settings)), requests_(std::move(requests)),
          options_(options) {}

    asio::awaitable<void> run();

private:
    asio::awaitable<void> handle(BrokerRequest request);
    asio::awaitable<void> subscribe(SubscribeRequest request);
    asio::awaitable<void> release(ReleaseRequest request);
    asio::awaitable<void> inspect(InspectRequest request);
    asio::awaitable<void> drain_notifications();
    asio::awaitable<void> deliver(pg::Notification n);
    asio::awaitable<void> forget(std::string channel);
    // False when the queue closed before a connection was back.
    asio::awaitable<bool> reconnect();
    // Answers what was asked while there is no listening connection.
    void answer_while_away(const DbFailure& failure);
    void replace_connection(Conn conn);

    // `op` run beside the queue: its result, or nullopt when the last sender
    // went first (the op is then cancelled and awaited). A statement stuck
    // on a frozen connection never keeps a released backend's task alive.
    template <class T>
    asio::awaitable<std::optional<T>> or_closed(asio::awaitable<T> op);

    void note_failure() {
        if (conn_ && conn_->is_broken()) lost_ = true;
    }

    Conn conn_;
    pg::ConnectSettings settings_;
    BrokerReceiver requests_;
    BrokerOptions options_;
    std::unordered_map<std::string, BroadcastSender, SeededHash> registry_;  // channels are named by callers' topics
    asio::any_io_executor ex_;  // the task's strand
    std::shared_ptr<Waker> waker_;
    std::shared_ptr<SocketWatch> watch_;  // on conn_'s socket
    bool lost_ = false;  // the listening connection failed; reconnect before anything else
    std::uint64_t listens_ = 0;
    std::uint64_t connections_ = 1;
};

template <class T>
asio::awaitable<std::optional<T>> Broker::or_closed(asio::awaitable<T> op) {
    struct Outcome {
        std::optional<T> value;
        bool done = false;
    };
    auto outcome = std::make_shared<Outcome>();
    asio::cancellation_signal stop;
    asio::co_spawn(ex_, std::move(op),
                   asio::bind_cancellation_slot(stop.slot(), [outcome, waker = waker_](std::exception_ptr e, T v) {
                       if (!e) outcome->value.emplace(std::move(v));
                       outcome->done = true;
                       waker->wake();
                   }));
    bool stopping = false;
    while (!outcome->done) {
        if (!stopping && requests_.senders_gone()) {
            stopping = true;
            stop.emit(asio::cancellation_type::terminal);
        }
        co_await waker_->wait();
    }
    if (stopping) co_return std::nullopt;
    co_return std::move(outcome->value);
}

void Broker::replace_connection(Conn conn) {
    if (watch_) watch_->close();
    watch_.reset();
    conn_ = std::move(conn);
    if (conn_) watch_ = SocketWatch::open(ex_, *conn_);
}

asio::awaitable<void> Broker::run() {
    ex_ = co_await asio::this_coro::executor;
    waker_ = std::make_shared<Waker>(ex_);
    requests_.set_waker(waker_);
    replace_connection(std::move(conn_));
    for (;;) {
        if (requests_.senders_gone()) break;
        while (!lost_) {
            auto request = requests_.try_pop();
            if (!request) break;
            co_await handle(std::move(*request));
        }
        if (!lost_) {
            if (!watch_) lost_ = true;
            else SocketWatch::arm(watch_, waker_);
        }
        if (!lost_) co_await drain_notifications();
        if (lost_) {
            if (!co_await reconnect()) break;
            continue;
        }
        co_await waker_->wait();
    }
    // Ending: the registry goes with this object, closing every buffer, so
    // the streams still open end once they have read what they hold.
    replace_connection(nullptr);
}

asio::awaitable<void> Broker::handle(BrokerRequest request) {
    if (auto* s = std::get_if<SubscribeRequest>(&request)) {
        co_await subscribe(std::move(*s));
    } else if (auto* r = std::get_if<ReleaseRequest>(&request)) {
        co_await release(std::move(*r));
    } else if (auto* i = std::get_if<InspectRequest>(&request)) {
        co_await inspect(std::move(*i));
    }
}

asio::awaitable<void> Broker::subscribe(SubscribeRequest request) {
    auto known = registry_.find(request.channel);
    if (known != registry_.end()) {
        // Undeliverable (the subscriber gave up): the receiver goes with the reply.
        request.reply.send(known->second.subscribe());
        co_return;
    }
    auto listen = conn_->execute(listen_statement(request.channel));
    auto listened = co_await or_closed(std::move(listen));
    if (!listened) co_return;  // the backend is gone; so is this subscriber
    if (!*listened) {
        note_failure();
        request.reply.send(map_db_error(std::move(*listened).error()));
        co_return;
    }
    ++listens_;
    // What libpq received up to the LISTEN's answer was sent before it, so it
    // is not for this subscriber: hand it out while the channel is still unknown.
    while (auto n = conn_->queued_notification()) {
        co_await deliver(std::move(*n));
        if (lost_) break;
    }
    auto entry = registry_.try_emplace(std::move(request.channel), kBufferCapacity).first;
    request.reply.send(entry->second.subscribe());
}

asio::awaitable<void> Broker::release(ReleaseRequest request) {
    auto it = registry_.find(request.channel);
    if (it == registry_.end() || it->second.receiver_count() != 0) co_return;
    co_await forget(std::move(request.channel));
}

asio::awaitable<void> Broker::forget(std::string channel) {
    registry_.erase(channel);
    auto unlisten = conn_->execute(unlisten_statement(channel));
    auto done = co_await or_closed(std::move(unlisten));
    // A failed UNLISTEN is ignored; a lost connection will not LISTEN again.
    if (done && !*done) note_failure();
}

asio::awaitable<void> Broker::inspect(InspectRequest request) {
    auto query = conn_->query("SELECT pg_listening_channels() AS channel", pg::Params{});
    auto rows = co_await or_closed(std::move(query));
    if (!rows) co_return;
    if (!*rows) note_failure();
    ListenerSnapshot snap;
    auto read = pg::each<std::string>(std::move(*rows),
                                      [&](std::string name) { snap.channels.push_back(std::move(name)); });
    if (!read) {
        request.reply.send(std::move(read).error());
        co_return;
    }
    snap.backend_pid = PQbackendPID(conn_->native());
    snap.listen_statements = listens_;
    snap.connections = connections_;
    std::sort(snap.channels.begin(), snap.channels.end());
    request.reply.send(std::move(snap));
}

asio::awaitable<void> Broker::drain_notifications() {
    for (;;) {
        auto polled = conn_->poll_notification();
        if (!polled) {
            lost_ = true;
            co_return;
        }
        if (!*polled) co_return;
        co_await deliver(std::move(**polled));
        if (lost_) co_return;
    }
}

asio::awaitable<void> Broker::deliver(pg::Notification n) {
    auto it = registry_.find(n.channel);
    if (it == registry_.end()) co_return;
    if (!it->second.send(std::move(n.payload))) co_await forget(std::move(n.channel));
}

asio::awaitable<bool> Broker::reconnect() {
    // Whatever broke the old connection is of no further interest.
    replace_connection(nullptr);
    for (;;) {
        if (requests_.senders_gone()) co_return false;
        std::vector<std::string> channels;
        channels.reserve(registry_.size());
        for (const auto& entry : registry_) channels.push_back(entry.first);
        auto open = open_and_listen(settings_, channels);
        auto attempt = co_await or_closed(std::move(open));
        if (!attempt) co_return false;
        if (*attempt) {
            replace_connection(std::move(**attempt));
            lost_ = false;
            ++connections_;
            listens_ += channels.size();
            co_return true;
        }
        answer_while_away((*attempt).error());
        auto pause = sleep_for(options_.reconnect_delay);
        auto slept = co_await or_closed(std::move(pause));
        if (!slept) co_return false;
    }
}

// A subscriber to a new channel is not kept waiting for the whole outage:
// it gets the failure of the last attempt to connect, a retryable
// Unavailable for a server that is down or unreachable. A channel already
// known needs no server to add a receiver to (the next connection LISTENs
// on it), and one released meanwhile simply stays off that list.
void Broker::answer_while_away(const DbFailure& failure) {
    while (auto request = requests_.try_pop()) {
        if (auto* s = std::get_if<SubscribeRequest>(&*request)) {
            auto known = registry_.find(s->channel);
            if (known != registry_.end()) s->reply.send(known->second.subscribe());
            else s->reply.send(map_db_error(failure));
        } else if (auto* r = std::get_if<ReleaseRequest>(&*request)) {
            auto it = registry_.find(r->channel);
            if (it != registry_.end() && it->second.receiver_count() == 0) registry_.erase(it);
        } else if (auto* i = std::get_if<InspectRequest>(&*request)) {
            i->reply.send(map_db_error(failure));
        }
    }
}

asio::awaitable<void> run_broker(std::shared_ptr<Broker> broker, std::shared_ptr<const void> lifetime,
                                 Gate::Pass running) {
    try {
        co_await broker->run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "keltolib: pub/sub listener stopped: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "keltolib: pub/sub listener stopped\n");
    }
    broker.reset();  // connection, registry and queue go before the lifetime handle and the pass
    lifetime.reset();
    running.reset();
}

}  // namespace

std::string listen_statement(const std::string& channel) { return "LISTEN " + quoted_identifier(channel); }
std::string unlisten_statement(const std::string& channel) { return "UNLISTEN " + quoted_identifier(channel); }

Duration listener_statement_timeout(const DatabaseConfig& listener) {
    return listener.statement_timeout.is_zero() ? DatabaseConfig{}.statement_timeout : listener.statement_timeout;
}

asio::awaitable<pg::DbResult<Conn>> open_listener_connection(pg::ConnectSettings settings) {
    return pg::Connection::connect(std::move(settings));
}

std::weak_ptr<const void> start_listener_broker(Conn connection, pg::ConnectSettings settings,
                                                BrokerReceiver requests, Gate::Pass running,
                                                BrokerOptions options) {
    auto broker = std::make_shared<Broker>(std::move(connection), std::move(settings), std::move(requests), options);
    auto lifetime = std::make_shared<int>(0);
    std::weak_ptr<const void> handle = lifetime;
    auto strand = asio::make_strand(Runtime::shared().executor());
    asio::co_spawn(strand, run_broker(std::move(broker), std::move(lifetime), std::move(running)), asio::detached);
    return handle;
}

}  // namespace kelto::pubsub
