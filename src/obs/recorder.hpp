// The process-wide sink for operation metrics and spans. Nothing is installed
// by default: the host process (or a test) decides where the data goes. With
// no recorder installed, recording costs one atomic load and the data is dropped.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kelto::obs {

enum class Level : std::uint8_t { Error, Warn, Info, Debug, Trace };

// One metric label; views into texts that outlive the call only.
struct Label {
    std::string_view name;
    std::string_view value;
    bool operator==(const Label&) const = default;
};

// Identifies one metric series for the duration of a recorder call.
struct MetricKey {
    std::string_view name;
    std::string_view target;
    Level level;
    std::span<const Label> labels;
};

// A span field: declared empty (monostate) until a value is recorded.
using FieldValue = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string>;

struct SpanField {
    std::string_view name;  // a literal: field names are fixed at the call site
    FieldValue value;
};

// A closed span as the recorder receives it.
struct SpanRecord {
    std::string_view target;
    std::string name;  // "kelto.<primitive>.<op>"
    Level level = Level::Info;
    std::vector<SpanField> fields;  // in declaration order

    // The field's value; nullptr when the field was never declared.
    const FieldValue* field(std::string_view name) const noexcept;
};

// Receives metrics and closed spans. Called concurrently from any thread, so
// implementations synchronise themselves. Must not throw; must not install or
// uninstall recorders from inside a call.
class Recorder {
public:
    virtual ~Recorder() = default;
    virtual void add_counter(const MetricKey& key, std::uint64_t delta) noexcept = 0;
    virtual void record_histogram(const MetricKey& key, double value) noexcept = 0;
    // Spans are delivered once, when their last handle is released.
    virtual void close_span(SpanRecord span) noexcept = 0;
};

// Installs `recorder` process-wide (nullptr uninstalls) and returns the one it
// replaced. Operations already holding the previous recorder keep it alive until
// they are done with it. Never fails; thread-safe.
std::shared_ptr<Recorder> install_recorder(std::shared_ptr<Recorder> recorder) noexcept;

// The installed recorder, or nullptr. One atomic load when none is installed.
// Never fails; thread-safe.
std::shared_ptr<Recorder> current_recorder() noexcept;

// Installs a recorder for a scope and puts back the previous one on exit.
class ScopedRecorder {
public:
    explicit ScopedRecorder(std::shared_ptr<Recorder> recorder) noexcept
        : previous_(install_recorder(std::move(recorder))) {}
    ~ScopedRecorder() { install_recorder(std::move(previous_)); }
    ScopedRecorder(const ScopedRecorder&) = delete;
    ScopedRecorder& operator=(const ScopedRecorder&) = delete;

private:
    std::shared_ptr<Recorder> previous_;
};

}  // namespace kelto::obs
