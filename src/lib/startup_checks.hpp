// The checks of a configuration that need all of it, made before anything is
// started or connected.
#pragma once

#include "common/error.hpp"
#include "config/config.hpp"

namespace kelto {

// True when the embedded server will supply the system URL.
bool starts_embedded_server(const Config& config);

// Pool sizes, blank URLs, the namespace separator, the signing secret and the
// filesystem root; the first failure as Error::Config. Pure.
Status check_startup_config(const Config& config);

}  // namespace kelto
