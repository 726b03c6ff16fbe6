// A store's row of the backend report, compared and printed whole, so that
// a test of what a store says of itself is one expectation.
#pragma once

#include <ostream>

#include "backend/backend.hpp"

namespace kelto {

inline bool operator==(const BackendInfo& a, const BackendInfo& b) {
    return a.primitive == b.primitive && a.provider == b.provider && a.durable == b.durable && a.caveats == b.caveats;
}

inline void PrintTo(const BackendInfo& info, std::ostream* os) {
    *os << "{" << info.primitive << ", " << info.provider << ", " << (info.durable ? "durable" : "not durable") << ", \""
        << info.caveats << "\"}";
}

}  // namespace kelto
