#include "obs/recorder.hpp"

#include <atomic>
#include <mutex>

namespace kelto::obs {

namespace {

// The installed recorder lives behind a mutex; `installed` mirrors whether one
// is present so the common case (nothing installed) never takes the lock.
struct Slot {
    std::atomic<bool> installed{false};
    std::mutex mutex;
    std::shared_ptr<Recorder> recorder;
};

Slot& slot() noexcept {
    static Slot s;
    return s;
}

}  // namespace

const FieldValue* SpanRecord::field(std::string_view wanted) const noexcept {
    for (const auto& f : fields)
        if (f.name == wanted) return &f.value;
    return nullptr;
}

std::shared_ptr<Recorder> install_recorder(std::shared_ptr<Recorder> recorder) noexcept {
    Slot& s = slot();
    std::lock_guard lock(s.mutex);
    s.installed.store(recorder != nullptr, std::memory_order_release);
    s.recorder.swap(recorder);
    return recorder;
}

std::shared_ptr<Recorder> current_recorder() noexcept {
    Slot& s = slot();
    if (!s.installed.load(std::memory_order_acquire)) return nullptr;
    std::lock_guard lock(s.mutex);
    return s.recorder;
}

}  // namespace kelto::obs
