/*
 * Measures elapsed seconds on the steady clock and records the three operation metrics through the
 * currently installed recorder, doing nothing when none is installed.
 */
#include "obs/metrics.hpp"

#include <array>

#include "obs/recorder.hpp"

namespace kelto::obs {

double elapsed_seconds(Instant start, Instant now) noexcept {
    if (start > now) return 0.0;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start).count();
    // Whole seconds and the nanosecond remainder are converted separately. For example,
    // 2,250,000,000 ns becomes 2 + 0.25 = 2.25.
    auto whole = ns / 1'000'000'000;
    auto frac = ns % 1'000'000'000;
    return static_cast<double>(whole) + static_cast<double>(frac) / 1e9;
}

void record_op(std::string_view primitive, std::string_view op, std::string_view outcome, Instant start) noexcept {
    auto recorder = current_recorder();
    if (!recorder) return;
    double secs = elapsed_seconds(start, MonoClock::now());

    const std::array ops_labels{Label{"primitive", primitive}, Label{"op", op}, Label{"outcome", outcome}};
    recorder->add_counter(MetricKey{kOpsTotal, kMetricsTarget, Level::Info, ops_labels}, 1);

    const std::array duration_labels{Label{"primitive", primitive}, Label{"op", op}};
    recorder->record_histogram(MetricKey{kOpDurationSeconds, kMetricsTarget, Level::Info, duration_labels}, secs);

    // Any outcome other than exactly "ok" counts as an error, and the outcome text becomes the
    // variant label.
    if (outcome != "ok") {
        const std::array error_labels{Label{"primitive", primitive}, Label{"op", op}, Label{"variant", outcome}};
        recorder->add_counter(MetricKey{kErrorsTotal, kMetricsTarget, Level::Info, error_labels}, 1);
    }
}

}  // namespace kelto::obs
