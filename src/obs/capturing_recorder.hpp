// A recorder that keeps everything it receives, for tests and diagnostics.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "obs/recorder.hpp"

namespace kelto::obs {

class CapturingRecorder final : public Recorder {
public:
    struct Metric {
        std::string name;
        std::string target;
        Level level;
        std::vector<std::pair<std::string, std::string>> labels;  // in the order given
        double value;  // the counter's delta or the histogram sample
    };

    void add_counter(const MetricKey& key, std::uint64_t delta) noexcept override;
    void record_histogram(const MetricKey& key, double value) noexcept override;
    void close_span(SpanRecord span) noexcept override;

    // Snapshots; thread-safe.
    std::vector<Metric> metrics() const;
    std::vector<SpanRecord> spans() const;
    // Sum of the counter `name` over the events whose labels include all of `match`.
    double counter_total(std::string_view name,
                         const std::vector<std::pair<std::string, std::string>>& match = {}) const;
    void clear();

private:
    void push(const MetricKey& key, double value) noexcept;

    mutable std::mutex mutex_;
    std::vector<Metric> metrics_;
    std::vector<SpanRecord> spans_;
};

}  // namespace kelto::obs
