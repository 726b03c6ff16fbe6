// A tracing span of one observed operation, named "kelto.<primitive>.<op>",
// at level INFO with the implementation's module as target. A span is a cheap
// handle: when no recorder is installed at its creation it holds no data and
// every record on it is a no-op. Otherwise its fields live in one shared block
// that goes to the recorder when the last copy of the handle is released.
#pragma once

#include <initializer_list>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include "common/primitive.hpp"
#include "obs/recorder.hpp"

namespace kelto::obs {

inline constexpr std::string_view kOutcomeField = "outcome";
inline constexpr std::string_view kErrorVariantField = "error.variant";

class Span {
public:
    // Whether the span ends with the `outcome` and `error.variant` fields.
    enum class Outcome : bool { Omit = false, Declare = true };

    // Declares the span with its own fields (all empty) followed, unless
    // omitted, by `outcome` and `error.variant`. `target` and the field names
    // must be literals or otherwise outlive the span. Never fails; the handle
    // is not safe for concurrent use, but an operation may carry it across
    // threads one step at a time.
    Span(std::string_view target, Primitive primitive, std::string_view op,
         std::initializer_list<std::string_view> fields = {}, Outcome outcome = Outcome::Declare)
        : Span(target, primitive, op, std::span<const std::string_view>(fields.begin(), fields.size()), outcome) {}
    Span(std::string_view target, Primitive primitive, std::string_view op, std::span<const std::string_view> fields,
         Outcome outcome = Outcome::Declare);

    // False when no recorder was installed at creation: callers can skip
    // computing field values (hashes) that would be dropped anyway.
    bool enabled() const noexcept { return data_ != nullptr; }

    // Records a value on a declared field; undeclared names are ignored, as a
    // tracing facade does. Never fails.
    void record(std::string_view field, FieldValue value) const;

    // record(field, make()) when enabled; `make` (a hash, say) is not called otherwise.
    template <class F>
    void record_lazy(std::string_view field, F&& make) const {
        if (data_) record(field, FieldValue(std::forward<F>(make)()));
    }

    std::string_view target() const noexcept { return target_; }
    std::string_view primitive() const noexcept { return primitive_; }
    std::string_view op() const noexcept { return op_; }

private:
    struct Data;
    std::string_view target_;
    std::string_view primitive_;
    std::string_view op_;
    std::shared_ptr<Data> data_;
};

}  // namespace kelto::obs
