#include "obs/observe.hpp"

#include <string>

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

}  // namespace kelto::obs
