#include "pg/embedded/data_directory.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "common/ascii_trim.hpp"

namespace fs = std::filesystem;

namespace kelto::pg {
namespace {

// Where initdb makes a data directory, beside its place: "<prefix>XXXXXX".
constexpr const char* kUnfinishedDataPrefix = ".data.new-";
// The superuser password file earlier versions handed initdb.
constexpr const char* kOldInitdbPasswordFile = ".initdb-pwfile";

// Removes a directory tree when it goes out of scope, unless its path was cleared.
struct TreeRemover {
    std::string path;
    ~TreeRemover() {
        std::error_code ec;
        if (!path.empty()) fs::remove_all(path, ec);
    }
};

// Makes a rename in `dir` durable.
void sync_directory(const std::string& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

void remove_unfinished_setup(const std::string& data_dir) {
    const fs::path parent = fs::path(data_dir).parent_path();
    std::error_code ec;
    fs::remove(parent / kOldInitdbPasswordFile, ec);
    for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->path().filename().string().starts_with(kUnfinishedDataPrefix)) continue;
        std::error_code ignored;
        fs::remove_all(it->path(), ignored);
    }
}

Status hand_to_account(const std::string& path, const std::optional<RunAs>& account) {
    if (!account) return ok();
    if (auto blocked = first_unreachable_dir(fs::path(path).parent_path().string(), *account))
        return Error::config("PostgreSQL cannot run as root, and the account '" + account->name +
                             "' that runs it cannot enter " + *blocked +
                             "; put the embedded directory (and the server build) where that account can reach");
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && st.st_uid != account->uid &&
        ::chown(path.c_str(), account->uid, account->gid) != 0)
        return Error::config("could not hand " + path + " to the account '" + account->name +
                             "': " + std::strerror(errno));
    return ok();
}

Status initialise_data_directory(const ServerSettings& s) {
    if (s.run_as) {
        if (auto blocked = first_unreachable_dir(s.bin_dir, *s.run_as))
            return Error::config("PostgreSQL cannot run as root, and the account '" + s.run_as->name +
                                 "' that runs it cannot enter " + *blocked + ", which holds the server build");
    }
    if (fs::exists(s.data_dir + "/postgresql.conf")) return hand_to_account(s.data_dir, s.run_as);

    // Made beside its place and moved there once initdb has finished: a
    // start killed half-way leaves no half-made data directory that every
    // later start would refuse, only one the next start removes.
    const std::string parent = fs::path(s.data_dir).parent_path().string();
    std::string made = parent + "/" + kUnfinishedDataPrefix + "XXXXXX";
    if (!::mkdtemp(made.data()))
        return Error::config("could not create a directory in " + parent + ": " + std::strerror(errno));
    TreeRemover unfinished{made};
    if (auto st = hand_to_account(made, s.run_as); !st) return st;

    // The password reaches initdb through a pipe, never a file: nothing of
    // it is left on disk, whenever this process is killed. initdb dies with
    // this process.
    auto out = run_process({s.bin_dir + "/initdb", "-D", made, "-U", s.superuser, "--pwfile=/dev/stdin",
                            "--auth=scram-sha-256", "-E", "UTF8", "--no-locale"},
                           s.run_as, RunOptions{.input = s.password, .die_with_parent = true});
    if (!out) return out.error();
    if (out->exit_code != 0) return Error::config("initdb failed: " + trimmed_ascii(out->output));
    if (::rename(made.c_str(), s.data_dir.c_str()) != 0)
        return Error::config("could not move the new data directory to " + s.data_dir + ": " + std::strerror(errno));
    unfinished.path.clear();
    sync_directory(parent);
    return ok();
}

}  // namespace kelto::pg
