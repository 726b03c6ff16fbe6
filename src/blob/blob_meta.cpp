#include "blob/blob_meta.hpp"

#include <nlohmann/json.hpp>

#include "common/env.hpp"

namespace kelto {

Result<std::string> meta_to_json(const Meta& metadata) {
    nlohmann::json obj = nlohmann::json::object();
    for (const auto& [k, v] : metadata) {
        // nlohmann would throw on invalid UTF-8 while dumping; refuse it up front.
        if (!is_valid_utf8(k) || !is_valid_utf8(v)) return Error::invalid("metadata must be valid UTF-8");
        obj[k] = v;
    }
    return obj.dump();
}

Result<Meta> meta_from_json(std::string_view json) {
    // The non-throwing parse: discarded values come back as a "discarded" json.
    nlohmann::json parsed = nlohmann::json::parse(json.begin(), json.end(), nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded()) return Error::invalid("metadata is not valid JSON");
    if (!parsed.is_object()) return Error::invalid("metadata is not a JSON object");
    Meta out;
    for (auto it = parsed.begin(); it != parsed.end(); ++it) {
        if (!it.value().is_string()) return Error::invalid("metadata value of \"" + it.key() + "\" is not a string");
        out.emplace(it.key(), it.value().get_ref<const std::string&>());
    }
    return out;
}

}  // namespace kelto
