/*
 * Allocates a span's shared block only when a recorder is installed at construction, names it and
 * declares its fields empty. The block hands the finished record to that same recorder when it is
 * destroyed with the last handle. record overwrites the first declared field whose name matches.
 */
#include "obs/span.hpp"

#include <string>
#include <utility>

namespace kelto::obs {

// Holds the recorder it was created under, so the span reaches the same
// recorder even if another is installed meanwhile.
struct Span::Data {
    std::shared_ptr<Recorder> recorder;
    SpanRecord record;

    ~Data() { recorder->close_span(std::move(record)); }
};

Span::Span(std::string_view target, Primitive primitive, std::string_view op,
           std::span<const std::string_view> fields, Outcome outcome)
    : target_(target), primitive_(primitive_name(primitive)), op_(op) {
    auto recorder = current_recorder();
    if (!recorder) return;
    auto data = std::make_shared<Data>();
    data->recorder = std::move(recorder);
    data->record.target = target;
    data->record.level = Level::Info;
    // Seven covers "kelto." plus the dot between primitive and op. For example, primitive "kv" and
    // op "get" give "kelto.kv.get", 12 characters.
    data->record.name.reserve(7 + primitive_.size() + op.size());
    data->record.name.append("kelto.").append(primitive_).append(".").append(op);
    data->record.fields.reserve(fields.size() + 2);
    for (auto name : fields) data->record.fields.push_back(SpanField{name, {}});
    if (outcome == Outcome::Declare) {
        data->record.fields.push_back(SpanField{kOutcomeField, {}});
        data->record.fields.push_back(SpanField{kErrorVariantField, {}});
    }
    data_ = std::move(data);
}

void Span::record(std::string_view field, FieldValue value) const {
    if (!data_) return;
    for (auto& f : data_->record.fields) {
        if (f.name == field) {
            f.value = std::move(value);
            return;
        }
    }
}

}  // namespace kelto::obs
