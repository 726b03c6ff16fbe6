/*
 * Drives one server instance through its lifetime: setup() initialises the data directory, and
 * start() launches `pg_ctl start` under an OwnerGuard on a loopback port. conninfo() and url()
 * build connection strings from the settings and the chosen port, and stop() (also run by the
 * destructor) stops the server. start() first waits for pending stops, stops a server whose
 * recorded owner is gone, and writes this process's owner record. Only then does it start the
 * server, so a kill at any point leaves either a watcher or an owner record to tell a later start
 * what to do.
 */
#include "pg/embedded/server_handle.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/ascii_trim.hpp"
#include "pg/embedded/admin_sql.hpp"
#include "pg/embedded/data_directory.hpp"
#include "pg/embedded/server_registry.hpp"

namespace fs = std::filesystem;

namespace kelto::pg {
namespace {

std::string tail_of_file(const std::string& path, std::size_t max_bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::stringstream ss;
    ss << in.rdbuf();
    std::string all = ss.str();
    // The whole file is read and only its last max_bytes are kept. A missing file gives an empty
    // string.
    return all.size() > max_bytes ? all.substr(all.size() - max_bytes) : all;
}

Result<int> free_loopback_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Error::config(std::string("could not open a socket: ") + std::strerror(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 makes the kernel pick a free port, which getsockname then reports.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    if (rc == 0) rc = ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    // Saved before close() can overwrite errno.
    int err = errno;
    ::close(fd);
    if (rc != 0) return Error::config(std::string("could not find a free port: ") + std::strerror(err));
    return static_cast<int>(ntohs(addr.sin_port));
}

std::string percent_encode(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        // Only the URI unreserved characters pass unchanged. For example, '@' becomes "%40" and a
        // space becomes "%20".
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

}  // namespace

ServerHandle::~ServerHandle() { stop(); }

Status ServerHandle::setup() { return initialise_data_directory(s_); }

Status ServerHandle::start() {
    wait_for_pending_stops(s_.data_dir, std::chrono::seconds(60));
    {
        // The log is created with mode 0600 and handed to the run-as account before pg_ctl, which
        // runs as that account, has to append to it.
        int fd = ::open(s_.log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0) return Error::config("could not open " + s_.log_file + ": " + std::strerror(errno));
        ::close(fd);
        if (auto st = hand_to_account(s_.log_file, s_.run_as); !st) return st;
    }
    // This must run before the owner record is rewritten, because it judges the record left by the
    // previous owner.
    stop_orphaned_server();
    // Recorded before the server starts (unless the directory is in use, and
    // the start fails): a later start can then tell a server left by a start
    // killed half-way, whose watcher has not stopped it yet, from one in use.
    if (!s_.owner_record.empty() && !server_running_in(s_.data_dir)) {
        if (auto st = write_owner_record(s_.owner_record); !st) return st;
    }
    std::string last_failure;
    // A port found free can be taken before the server binds it: try again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // A fixed port from the settings is tried again unchanged on each attempt. Only a port
        // chosen here changes.
        auto port = s_.port != 0 ? Result<int>(s_.port) : free_loopback_port();
        if (!port) return port.error();
        const ChildProgram pg_ctl({s_.bin_dir + "/pg_ctl", "start", "-D", s_.data_dir, "-l", s_.log_file, "-w", "-t",
                                   "120", "-s", "-o",
                                   "-c port=" + std::to_string(*port) +
                                       " -c listen_addresses=127.0.0.1 -c unix_socket_directories=''"},
                                  s_.run_as);
        // Guarded from before it starts: no kill of this process at any
        // instant leaves the server running.
        auto started = OwnerGuard::start_server(pg_ctl, s_.data_dir + "/postmaster.pid");
        if (!started) return started.error();
        const ProcessOutput& out = started->pg_ctl;
        if (out.exit_code == 0) {
            auto pid = pid_in_pid_file(s_.data_dir);
            if (!pid) {
                // The guard's watcher stops the server and waits for it, so nothing is left
                // running on this error path.
                started->guard->stop_server();
                return Error::config("the server started but wrote no postmaster.pid");
            }
            port_ = *port;
            pid_ = *pid;
            guard_ = std::move(started->guard);
            // Pairs with stop_live_server() in stop().
            record_live_server(this, pid_, s_.data_dir);
            return ok();
        }
        last_failure = trimmed_ascii(out.output);
        auto log = tail_of_file(s_.log_file, 2000);
        if (!log.empty()) last_failure += "\n" + trimmed_ascii(log);
        if (fs::exists(s_.data_dir + "/postmaster.pid")) break;  // another server owns the directory
    }
    // Only the output of the last attempt is reported.
    return Error::config("pg_ctl start failed: " + last_failure);
}

std::string ServerHandle::conninfo(const std::string& database) const {
    auto quote = [](const std::string& v) {
        std::string out = "'";
        for (char c : v) {
            // Inside single quotes a quote or backslash gets a backslash before it. For example,
            // o'k becomes 'o\'k'.
            if (c == '\'' || c == '\\') out.push_back('\\');
            out.push_back(c);
        }
        return out + "'";
    };
    return "host=127.0.0.1 port=" + std::to_string(port_) + " user=" + quote(s_.superuser) +
           " password=" + quote(s_.password) + " dbname=" + quote(database) + " connect_timeout=30";
}

Result<bool> ServerHandle::database_exists(const std::string& name) {
    // Queries go through the maintenance database "postgres", which exists in every cluster.
    return pg::database_exists(conninfo("postgres"), name);
}

Status ServerHandle::create_database(const std::string& name) {
    return pg::create_database(conninfo("postgres"), name);
}

std::string ServerHandle::url(const std::string& database) const {
    return "postgresql://" + percent_encode(s_.superuser) + ":" + percent_encode(s_.password) + "@127.0.0.1:" +
           std::to_string(port_) + "/" + percent_encode(database);
}

void ServerHandle::stop(StopMode mode) noexcept {
    // The server is stopped before the guard is released, because the guard's destructor tells the
    // watcher that the owner stopped the server itself. A second call finds guard_ already empty.
    stop_live_server(this, mode);
    guard_.reset();
}

void ServerHandle::stop_orphaned_server() {
    auto pid = pid_in_pid_file(s_.data_dir);
    // The server is stopped only when the pid file names a running process, an owner record is
    // configured, and that record's owner no longer runs. A missing record counts as a live owner.
    if (!pid || !process_running(*pid) || s_.owner_record.empty() || owner_alive(s_.owner_record)) return;
    stop_server_process(*pid, s_.data_dir, StopMode::Release);
}

}  // namespace kelto::pg
