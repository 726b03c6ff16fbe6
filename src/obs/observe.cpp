/*
 * Finishes an observation by writing its outcome onto the span and recording the operation
 * metrics. It also builds spans from declared fields, computing hashed or copied values only when
 * the span is enabled.
 */
#include "obs/observe.hpp"

#include <string>

#include "common/keys.hpp"

namespace kelto::obs {

void OpObservation::finish(const Error* error) noexcept {
    std::string_view outcome = error ? error->label() : std::string_view("ok");
    if (span_.enabled()) {
        // Labels are short enough for the small-string buffer: no allocation here.
        span_.record(kOutcomeField, std::string(outcome));
        if (error) span_.record(kErrorVariantField, std::string(outcome));
    }
    record_op(span_.primitive(), span_.op(), outcome, start_);
}

Span Observer::declare(std::string_view op, std::span<const Field> fields, Span::Outcome outcome) const {
    constexpr std::size_t kMaxFields = 16;
    // Only the first 16 names are declared. Later fields still reach record, but as undeclared
    // names they are ignored.
    std::array<std::string_view, kMaxFields> names{};
    std::size_t n = 0;
    for (const Field& f : fields)
        if (n < kMaxFields) names[n++] = f.name;
    Span span(target_, primitive_, op, std::span<const std::string_view>(names.data(), n), outcome);
    // Returning here keeps short_hash and text copies from being made when no recorder listens.
    if (!span.enabled()) return span;
    for (const Field& f : fields) {
        if (const auto* v = std::get_if<FieldValue>(&f.value)) span.record(f.name, *v);
        if (const auto* h = std::get_if<Hashed>(&f.value)) span.record(f.name, short_hash(h->text));
        if (const auto* t = std::get_if<Text>(&f.value)) span.record(f.name, std::string(t->text));
    }
    return span;
}

}  // namespace kelto::obs
