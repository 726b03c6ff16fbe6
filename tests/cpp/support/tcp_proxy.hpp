// A TCP relay between a pool and the test server that a test can cut and
// restore: cut closes every relayed connection and refuses new ones, as a
// server that went away would; restore listens again on the same port.
// turn_away closes every relayed connection and each new one as it comes,
// still counting them (accepted()): a server host that is down, with every
// attempt to reach it seen. go_silent takes each new connection and never
// answers it: a server still starting behind a proxy, a failed-over address,
// a half-open route. relay ends either; the connections taken in silence
// stay silent until they are closed (by their client, end_silent or a cut).
// delay_new makes each new relayed connection wait before it reaches the
// server, as a distant one or a slow handshake would.
#pragma once

#include <asio.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace kelto::test {

class TcpProxy {
public:
    TcpProxy(std::string upstream_host, std::uint16_t upstream_port)
        : upstream_(asio::ip::make_address(upstream_host), upstream_port),
          acceptor_(io_),
          work_(asio::make_work_guard(io_)) {
        open(0);
        port_ = acceptor_.local_endpoint().port();
        accept();
        thread_ = std::thread([this] { io_.run(); });
    }
    ~TcpProxy() {
        on_io([this] { close_all(); });
        work_.reset();
        io_.stop();
        thread_.join();
    }
    TcpProxy(const TcpProxy&) = delete;
    TcpProxy& operator=(const TcpProxy&) = delete;

    std::uint16_t port() const { return port_; }
    // Connections taken so far, turned away or relayed.
    std::uint64_t accepted() const { return accepted_.load(); }

    void turn_away() {
        on_io([this] {
            mode_ = Mode::turn_away;
            for (const auto& s : sessions_) s->close();
            sessions_.clear();
        });
    }
    // Listening again first, after a cut.
    void go_silent() {
        on_io([this] {
            mode_ = Mode::silent;
            if (!acceptor_.is_open()) {
                open(port_);
                accept();
            }
        });
    }
    void relay() {
        on_io([this] { mode_ = Mode::relay; });
    }
    // Closes the connections taken in silence.
    void end_silent() {
        on_io([this] {
            for (const auto& s : silent_) s->close();
            silent_.clear();
        });
    }
    void delay_new(std::chrono::milliseconds delay) {
        on_io([this, delay] { delay_ = delay; });
    }

    void cut() {
        on_io([this] { close_all(); });
    }
    void restore() {
        on_io([this] {
            open(port_);
            accept();
        });
    }

private:
    enum class Mode { relay, turn_away, silent };

    struct Session : std::enable_shared_from_this<Session> {
        explicit Session(asio::io_context& io) : client(io), server(io), held(io) {}
        asio::ip::tcp::socket client, server;
        asio::steady_timer held;  // the delay before it reaches the server
        std::array<char, 16384> up{}, down{};
        void close() {
            asio::error_code ignored;
            client.close(ignored);
            server.close(ignored);
        }
    };

    void open(std::uint16_t port) {
        acceptor_.open(asio::ip::tcp::v4());
        acceptor_.set_option(asio::socket_base::reuse_address(true));
        acceptor_.bind({asio::ip::make_address("127.0.0.1"), port});
        acceptor_.listen();
    }

    void accept() {
        auto session = std::make_shared<Session>(io_);
        acceptor_.async_accept(session->client, [this, session](asio::error_code ec) {
            if (ec) return;  // closed by cut()
            ++accepted_;
            switch (mode_) {
                case Mode::turn_away: session->close(); break;
                case Mode::silent: silent_.insert(session); break;
                case Mode::relay:
                    sessions_.insert(session);
                    session->held.expires_after(delay_);
                    session->held.async_wait([this, session](asio::error_code) { connect_upstream(session); });
                    break;
            }
            accept();
        });
    }

    void connect_upstream(const std::shared_ptr<Session>& session) {
        if (!sessions_.contains(session)) return;  // closed while it waited
        session->server.async_connect(upstream_, [this, session](asio::error_code ec) {
            if (ec) return drop(session);
            pump(session, session->client, session->server, session->up);
            pump(session, session->server, session->client, session->down);
        });
    }

    void pump(std::shared_ptr<Session> s, asio::ip::tcp::socket& from, asio::ip::tcp::socket& to,
              std::array<char, 16384>& buf) {
        from.async_read_some(asio::buffer(buf), [this, s, &from, &to, &buf](asio::error_code ec, std::size_t n) {
            if (ec) return drop(s);
            asio::async_write(to, asio::buffer(buf, n), [this, s, &from, &to, &buf](asio::error_code ec2, std::size_t) {
                if (ec2) return drop(s);
                pump(s, from, to, buf);
            });
        });
    }

    void drop(const std::shared_ptr<Session>& s) {
        s->close();
        sessions_.erase(s);
    }

    void close_all() {
        asio::error_code ignored;
        acceptor_.close(ignored);
        for (const auto& s : sessions_) s->close();
        sessions_.clear();
        for (const auto& s : silent_) s->close();
        silent_.clear();
    }

    // Runs `f` on the relay's thread and waits for it.
    template <class F>
    void on_io(F f) {
        std::promise<void> done;
        asio::post(io_, [&] {
            f();
            done.set_value();
        });
        done.get_future().wait();
    }

    asio::io_context io_;
    asio::ip::tcp::endpoint upstream_;
    asio::ip::tcp::acceptor acceptor_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    // Touched on the relay's thread only:
    std::set<std::shared_ptr<Session>> sessions_;
    std::set<std::shared_ptr<Session>> silent_;  // taken in silence, never answered
    Mode mode_ = Mode::relay;
    std::chrono::milliseconds delay_{0};
    std::atomic<std::uint64_t> accepted_{0};
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// `url` with its host and port replaced ("postgresql://u:p@h:1/db" -> "...@127.0.0.1:port/db").
inline std::string url_via(const std::string& url, const std::string& host, std::uint16_t port) {
    const auto scheme = url.find("://");
    const auto start = scheme == std::string::npos ? 0 : scheme + 3;
    const auto slash = url.find('/', start);
    const auto at = url.rfind('@', slash);
    const auto host_start = (at == std::string::npos || at < start) ? start : at + 1;
    return url.substr(0, host_start) + host + ":" + std::to_string(port) +
           (slash == std::string::npos ? "" : url.substr(slash));
}

// The host and port of `url` ("postgresql://u:p@h:1/db" -> {"h", 1}).
inline std::pair<std::string, std::uint16_t> host_port_of(const std::string& url) {
    const auto scheme = url.find("://");
    const auto start = scheme == std::string::npos ? 0 : scheme + 3;
    const auto slash = url.find('/', start);
    const auto at = url.rfind('@', slash);
    const auto host_start = (at == std::string::npos || at < start) ? start : at + 1;
    const std::string hp = url.substr(host_start, slash == std::string::npos ? std::string::npos : slash - host_start);
    const auto colon = hp.rfind(':');
    if (colon == std::string::npos) return {hp, 5432};
    return {hp.substr(0, colon), static_cast<std::uint16_t>(std::stoi(hp.substr(colon + 1)))};
}

}  // namespace kelto::test
