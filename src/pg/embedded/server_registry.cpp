#include "pg/embedded/server_registry.hpp"

#include <pthread.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>

namespace kelto::pg {
namespace {

struct LiveServer {
    pid_t pid;
    std::string data_dir;
    pid_t owner = ::getpid();  // a child of fork() must leave its parent's server alone
};

// The servers this process started and has not stopped yet.
class LiveServers {
public:
    static LiveServers& instance() {
        static LiveServers* live = [] {
            auto* made = new LiveServers();  // never destroyed: used from atexit
            // Held across fork(), so a child never inherits it locked by a thread it lacks.
            ::pthread_atfork([] { instance().mutex_.lock(); }, [] { instance().mutex_.unlock(); },
                             [] { instance().mutex_.unlock(); });
            return made;
        }();
        return *live;
    }
    void add(const void* key, LiveServer s) {
        std::call_once(atexit_once_, [] { std::atexit([] { LiveServers::instance().stop_all(); }); });
        std::lock_guard lock(mutex_);
        servers_[key] = std::move(s);
    }
    std::optional<LiveServer> remove(const void* key) {
        std::lock_guard lock(mutex_);
        auto it = servers_.find(key);
        if (it == servers_.end()) return std::nullopt;
        LiveServer s = std::move(it->second);
        servers_.erase(it);
        return s;
    }
    void stop_all() noexcept {
        std::map<const void*, LiveServer> left;
        {
            std::lock_guard lock(mutex_);
            left.swap(servers_);
        }
        for (auto& [key, s] : left)
            if (s.owner == ::getpid()) stop_server_process(s.pid, s.data_dir, StopMode::Exit);
    }

private:
    std::mutex mutex_;
    std::map<const void*, LiveServer> servers_;
    std::once_flag atexit_once_;
};

// Stops of servers handed to another thread, by data directory.
struct PendingStops {
    std::mutex mutex;
    std::condition_variable done;
    std::map<std::string, int> count;

    static PendingStops& instance() {
        static auto* pending = new PendingStops();  // never destroyed: stops may finish during exit
        return *pending;
    }
};

}  // namespace

void record_live_server(const void* key, pid_t pid, const std::string& data_dir) {
    LiveServers::instance().add(key, LiveServer{pid, data_dir});
}

void stop_live_server(const void* key, StopMode mode) noexcept {
    if (auto ours = LiveServers::instance().remove(key); ours && ours->owner == ::getpid())
        stop_server_process(ours->pid, ours->data_dir, mode);
}

void stop_pending(const std::string& data_dir) {
    auto& p = PendingStops::instance();
    std::lock_guard lock(p.mutex);
    ++p.count[data_dir];
}

void stop_done(const std::string& data_dir) noexcept {
    auto& p = PendingStops::instance();
    {
        std::lock_guard lock(p.mutex);
        auto it = p.count.find(data_dir);
        if (it != p.count.end() && --it->second <= 0) p.count.erase(it);
    }
    p.done.notify_all();
}

void wait_for_pending_stops(const std::string& data_dir, std::chrono::milliseconds limit) {
    auto& p = PendingStops::instance();
    std::unique_lock lock(p.mutex);
    p.done.wait_for(lock, limit, [&] { return p.count.find(data_dir) == p.count.end(); });
}

}  // namespace kelto::pg
