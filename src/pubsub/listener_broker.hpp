// The background task of the PostgreSQL pub/sub: it owns one listening
// connection, LISTENs on a channel while this process has subscribers to it,
// and fans each notification out through the channel's broadcast buffer.
// Requests arrive through the broker queue; the task ends when the queue's
// last sender is gone (the backend and every subscription released) or the
// backend closed the queue, also while it is waiting to reconnect.
#pragma once

#include <chrono>
#include <memory>

#include "common/database_config.hpp"
#include "pg/connection.hpp"
#include "pubsub/broker_requests.hpp"
#include "runtime/gate.hpp"

namespace kelto::pubsub {

struct BrokerOptions {
    std::chrono::milliseconds reconnect_delay{1000};
};

// Starts the broker on the shared runtime with an open listening connection,
// the settings to reconnect with and the queue's receiving side. The task
// holds `running` until it has ended and released everything it held (its
// owner's close waits for that); the returned handle expires at the same
// point (for tests and diagnostics). Thread-safe.
std::weak_ptr<const void> start_listener_broker(std::unique_ptr<pg::Connection> connection,
                                                pg::ConnectSettings settings, BrokerReceiver requests,
                                                Gate::Pass running, BrokerOptions options = {});

// How long the listener waits for the answer to a LISTEN or UNLISTEN before
// it gives the connection up (plus a grace, as every statement): the
// database's statement timeout, or its default when that is 0, since one
// statement on a server that never answers would hold every subscribe
// queued behind it. Nothing is sent to the server: the limit is the client's.
Duration listener_statement_timeout(const DatabaseConfig& listener);

// Opens a listening connection: no application name, no session settings.
asio::awaitable<pg::DbResult<std::unique_ptr<pg::Connection>>> open_listener_connection(pg::ConnectSettings settings);

// "LISTEN \"name\"" / "UNLISTEN \"name\"": the channel as a quoted identifier.
std::string listen_statement(const std::string& channel);
std::string unlisten_statement(const std::string& channel);

}  // namespace kelto::pubsub
