/*
 * Keeps every counter increment, histogram sample and closed span it receives, in arrival order,
 * under one mutex. Counters and histograms both go through push, which copies the key's views into
 * owned strings before locking, so the key need not outlive the call. Readers get snapshot copies,
 * counter_total sums matching events, and clear empties both lists.
 */
#include "obs/capturing_recorder.hpp"

#include <algorithm>

namespace kelto::obs {

void CapturingRecorder::push(const MetricKey& key, double value) noexcept {
    Metric m{std::string(key.name), std::string(key.target), key.level, {}, value};
    for (const auto& l : key.labels) m.labels.emplace_back(std::string(l.name), std::string(l.value));
    std::lock_guard lock(mutex_);
    metrics_.push_back(std::move(m));
}

void CapturingRecorder::add_counter(const MetricKey& key, std::uint64_t delta) noexcept {
    push(key, static_cast<double>(delta));
}

void CapturingRecorder::record_histogram(const MetricKey& key, double value) noexcept { push(key, value); }

void CapturingRecorder::close_span(SpanRecord span) noexcept {
    std::lock_guard lock(mutex_);
    spans_.push_back(std::move(span));
}

std::vector<CapturingRecorder::Metric> CapturingRecorder::metrics() const {
    std::lock_guard lock(mutex_);
    return metrics_;
}

std::vector<SpanRecord> CapturingRecorder::spans() const {
    std::lock_guard lock(mutex_);
    return spans_;
}

double CapturingRecorder::counter_total(std::string_view name,
                                        const std::vector<std::pair<std::string, std::string>>& match) const {
    std::lock_guard lock(mutex_);
    double total = 0;
    for (const auto& m : metrics_) {
        if (m.name != name) continue;
        // A label matches only when both its name and value are equal. An empty match list is
        // satisfied by every event, so events of 1 and 3 under the name total 4.
        bool all = std::all_of(match.begin(), match.end(), [&](const auto& want) {
            return std::find(m.labels.begin(), m.labels.end(), want) != m.labels.end();
        });
        if (all) total += m.value;
    }
    return total;
}

void CapturingRecorder::clear() {
    std::lock_guard lock(mutex_);
    metrics_.clear();
    spans_.clear();
}

}  // namespace kelto::obs
