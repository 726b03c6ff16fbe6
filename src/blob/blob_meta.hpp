// Blob metadata as the durable stores keep it: a JSON object of strings.
// Pure functions; callable from any thread.
#pragma once

#include <string>
#include <string_view>

#include "blob/blob_store.hpp"
#include "common/error.hpp"

namespace kelto {

// The map as a compact JSON object ("{}" when empty), members in byte order of the keys.
// Fails: Invalid "metadata must be valid UTF-8" when a key or value is not UTF-8,
// since JSON cannot carry such bytes and re-encoding them would change the data.
Result<std::string> meta_to_json(const Meta& metadata);

// The JSON text back into a map. Fails: Invalid when the text is not JSON, not an
// object, or holds a non-string member. Callers reading a database column wrap
// that failure as their driver error.
Result<Meta> meta_from_json(std::string_view json);

}  // namespace kelto
