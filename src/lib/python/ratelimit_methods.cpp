// The ratelimit methods of KeltoClient (one entry each; see method_table.hpp).
#include "lib/python/method_table.hpp"

namespace kelto::py {

// Not wired in yet: the class has none of these methods.
std::span<const PyMethodDef> ratelimit_methods() { return {}; }

}  // namespace kelto::py
