// kelto.toml text into the loader: TOML parsing, ${VAR} substitution from a
// fixed environment, the schema and the resolved values. Every failure is a
// Config error; whatever loads must load the same way twice.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "fuzz_check.hpp"

namespace {

std::optional<std::string> fake_env(std::string_view name) {
    if (name == "HOME") return std::string("/home/kelto");
    if (name == "DB_URL") return std::string("postgresql://app:pa%40ss@db.internal:5432/app?sslmode=require");
    if (name == "PASSWORD") return std::string("s3cret:@/${X}");
    if (name == "EMPTY") return std::string();
    if (name == "NUM") return std::string("42");
    return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const kelto::EnvLookup env = fake_env;
    auto loaded = kelto::Config::from_toml(text, env);
    if (!loaded) {
        FUZZ_CHECK(loaded.error().kind() == kelto::Error::Kind::Config);
        return 0;
    }
    auto again = kelto::Config::from_toml(text, env);
    FUZZ_CHECK(again.has_value() && *again == *loaded);
    (void)kelto::system_database(*loaded);
    (void)kelto::database_config_for(*loaded, kelto::Primitive::Pubsub);
    return 0;
}
