#include "pg/embedded/server_process.hpp"

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>

namespace kelto::pg {

std::optional<pid_t> pid_in_pid_file(const std::string& data_dir) {
    std::ifstream in(data_dir + "/postmaster.pid");
    long v = 0;
    if (!(in >> v) || v <= 0) return std::nullopt;
    return static_cast<pid_t>(v);
}

bool process_running(pid_t pid) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    auto close = line.rfind(')');
    return !(close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z');
}

bool server_running_in(const std::string& data_dir) {
    auto pid = pid_in_pid_file(data_dir);
    return pid && process_running(*pid);
}

void stop_server_process(pid_t pid, const std::string& data_dir, StopMode mode) noexcept {
    auto named = pid_in_pid_file(data_dir);
    if (!named || *named != pid || !process_running(pid)) return;
    using namespace std::chrono;
    auto wait_exit = [pid](milliseconds limit) {
        auto deadline = steady_clock::now() + limit;
        while (process_running(pid) && steady_clock::now() < deadline) std::this_thread::sleep_for(milliseconds(20));
        return !process_running(pid);
    };
    // Fast shutdown: roll back open transactions, end the sessions, exit.
    ::kill(pid, SIGINT);
    // A session still waiting for the start-up message of a connection this
    // process opened holds the shutdown until that connection closes, which
    // exit itself does: don't wait long then, the server finishes on its own.
    if (mode == StopMode::Exit) {
        wait_exit(milliseconds(2000));
        return;
    }
    if (wait_exit(milliseconds(30000))) return;
    // Immediate shutdown; the next start recovers from the log as after a
    // crash, losing nothing committed.
    ::kill(pid, SIGQUIT);
    wait_exit(milliseconds(10000));
}

}  // namespace kelto::pg
