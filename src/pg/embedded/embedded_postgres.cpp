#include "pg/embedded/embedded_postgres.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

#include "common/ascii_trim.hpp"
#include "common/hex.hpp"
#include "common/random.hpp"
#include "pg/embedded/data_directory.hpp"
#include "pg/embedded/process.hpp"
#include "pg/embedded/server_build.hpp"
#include "pg/embedded/server_handle.hpp"
#include "pg/embedded/server_registry.hpp"
#include "runtime/runtime.hpp"

namespace fs = std::filesystem;

namespace kelto::pg {
namespace {

constexpr const char* kDatabase = "kelto";

// Where a generated password is written before it is renamed to `pwfile`.
std::string unfinished_password_file(const std::string& pwfile) {
    return (fs::path(pwfile).parent_path() / ".pwfile.new").string();
}

// Reads the stored password, or generates one when neither a password file
// nor an initialised data directory exists.
Result<std::string> obtain_password(const std::string& pwfile, const std::string& data_dir) {
    std::error_code ec;
    if (fs::exists(pwfile, ec)) {
        std::ifstream in(pwfile, std::ios::binary);
        std::stringstream ss;
        if (in) ss << in.rdbuf();
        if (!in || in.bad())
            return Error::config("could not read embedded postgres password file " + pwfile + ": " +
                                 std::strerror(errno));
        auto password = trimmed_ascii(ss.str());
        if (password.empty())
            return Error::config("embedded postgres password file " + pwfile +
                                 " is empty; delete the embedded directory to reset (this discards the embedded data)");
        return password;
    }
    if (fs::exists(data_dir + "/postgresql.conf", ec))
        return Error::config("embedded postgres data directory " + data_dir + " is initialized but its password file " +
                             pwfile + " is missing; delete the embedded directory to reset (this discards the embedded data)");

    std::array<unsigned char, 24> bytes{};
    if (!fill_random(bytes))
        return Error::config("could not generate a password: the random source failed");
    std::string password = hex_lower(bytes);
    // Written whole beside its place, then renamed: a kill half-way through
    // leaves no empty password file, which every later start would refuse.
    // Created 0600 from the start: the password is never readable by others,
    // not even for a moment.
    const std::string fresh = unfinished_password_file(pwfile);
    ::unlink(fresh.c_str());
    int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return Error::config("could not write embedded postgres password file " + pwfile + ": " + std::strerror(errno));
    bool written = ::write(fd, password.data(), password.size()) == static_cast<ssize_t>(password.size()) &&
                   ::fsync(fd) == 0;
    int err = errno;
    ::close(fd);
    if (written && ::rename(fresh.c_str(), pwfile.c_str()) != 0) {
        written = false;
        err = errno;
    }
    if (!written) {
        ::unlink(fresh.c_str());
        return Error::config("could not write embedded postgres password file " + pwfile + ": " + std::strerror(err));
    }
    return password;
}

}  // namespace

Result<std::shared_ptr<EmbeddedPostgres>> start_embedded_postgres_blocking(const std::string& embedded_dir) {
    const std::string data_dir = (fs::path(embedded_dir) / "data").string();
    const std::string pwfile = (fs::path(embedded_dir) / "pwfile").string();
    // First of all, what an earlier start killed half-way left (a password
    // among it): no kill may leave anything a person has to delete.
    ::unlink(unfinished_password_file(pwfile).c_str());
    remove_unfinished_setup(data_dir);

    auto major = parse_version_requirement("=17");
    if (!major) return Error::config("invalid embedded postgres version requirement: " + major.error().message());

    std::error_code ec;
    fs::create_directories(embedded_dir, ec);
    if (ec) return Error::config("could not create embedded postgres directory " + embedded_dir + ": " + ec.message());
    auto password = obtain_password(pwfile, data_dir);
    if (!password) return password.error();

    const std::string setup_failure = "could not install/initialize embedded postgres in " + embedded_dir + ": ";
    auto run_as = unprivileged_account_if_root();
    if (!run_as) return Error::config(setup_failure + run_as.error().message());
    auto bin_dir = find_server_bin_dir(*major);
    if (!bin_dir) return Error::config(setup_failure + bin_dir.error().message());

    auto server = std::make_unique<ServerHandle>(ServerSettings{
        *bin_dir, data_dir, *password, (fs::path(embedded_dir) / "start.log").string(), "postgres", *run_as, 0,
        (fs::path(embedded_dir) / "owner").string()});
    if (auto st = server->setup(); !st) return Error::config(setup_failure + st.error().message());
    if (auto st = server->start(); !st)
        return Error::config("could not start embedded postgres in " + embedded_dir + ": " + st.error().message() +
                             ". If another process is using this data directory, stop it; if a previous run crashed, "
                             "delete " + embedded_dir + " to reset (this discards the embedded data)");

    const std::string prepare_failure = std::string("could not prepare the '") + kDatabase +
                                        "' database on the embedded postgres (data dir " + data_dir + "): ";
    auto exists = server->database_exists(kDatabase);
    if (!exists) return Error::config(prepare_failure + exists.error().message());
    if (!*exists)
        if (auto st = server->create_database(kDatabase); !st) return Error::config(prepare_failure + st.error().message());

    std::string url = server->url(kDatabase);
    return std::make_shared<EmbeddedPostgres>(std::move(server), std::move(url));
}

EmbeddedPostgres::EmbeddedPostgres(std::unique_ptr<ServerHandle> server, std::string url)
    : server_(std::move(server)),
      url_(std::move(url)),
      port_(server_->port()),
      data_dir_(server_->data_dir()),
      fork_generation_(fork_generation()) {}

EmbeddedPostgres::~EmbeddedPostgres() {
    // A child of fork() frees its copy: the handle leaves the parent's server alone.
    if (server_ && fork_generation_ == fork_generation())
        std::fprintf(stderr, "keltolib: an embedded PostgreSQL server in %s was released without being closed; "
                             "stopping it\n", data_dir_.c_str());
    server_.reset();
    if (pending_) stop_done(data_dir_);
}

void EmbeddedPostgres::close_pending() noexcept {
    std::lock_guard lock(mutex_);
    if (pending_ || !server_) return;
    try {
        stop_pending(data_dir_);
        pending_ = true;
    } catch (...) {
        // Out of memory for the note: a start meanwhile may find the directory in use.
    }
}

void EmbeddedPostgres::close(StopMode mode) noexcept {
    std::unique_ptr<ServerHandle> server;
    bool pending = false;
    {
        std::lock_guard lock(mutex_);
        server = std::move(server_);
        pending = std::exchange(pending_, false);
    }
    if (server) server->stop(mode);
    server.reset();
    if (pending) stop_done(data_dir_);
}

// Not a coroutine: g++ 12 destroys a lambda temporary inside a co_await
// expression twice.
asio::awaitable<Result<std::shared_ptr<EmbeddedPostgres>>> start_embedded_postgres(std::string embedded_dir) {
    return Runtime::shared().run_blocking(
        [dir = std::move(embedded_dir)] { return start_embedded_postgres_blocking(dir); });
}

}  // namespace kelto::pg
