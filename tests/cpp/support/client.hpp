// A client made from a configuration text, on the shared runtime, as the
// Python binding makes one.
#pragma once

#include <memory>
#include <string>

#include "lib/kelto.hpp"
#include "support/block_on.hpp"

namespace kelto::test {

inline Result<std::shared_ptr<Kelto>> start_client(const std::string& toml) {
    auto cfg = Config::from_toml(toml);
    if (!cfg) return cfg.error();
    return run_shared(Kelto::from_config(std::move(*cfg)));
}

}  // namespace kelto::test
