# Looks for every library and tool the build needs and, for one that is
# missing, stops with the Debian package that provides it: someone running
# `pip install` sees what to install instead of a finder's trace. The
# REQUIRED finds in CMakeLists.txt then find what this found.

function(kelto_require found what package)
  if(NOT ${found})
    message(FATAL_ERROR "keltolib cannot be built, missing: ${what}. On Debian: "
                        "`apt-get install ${package}`, then build again.")
  endif()
endfunction()

find_package(PkgConfig QUIET)
kelto_require(PKG_CONFIG_FOUND "pkg-config" pkg-config)
find_package(OpenSSL QUIET COMPONENTS Crypto)
kelto_require(OPENSSL_FOUND "OpenSSL's libcrypto with its headers" libssl-dev)
find_package(PostgreSQL QUIET)
kelto_require(PostgreSQL_FOUND "libpq, the PostgreSQL client library, with its headers" libpq-dev)
find_package(nlohmann_json QUIET)
kelto_require(nlohmann_json_FOUND "nlohmann/json" nlohmann-json3-dev)
# Prefixes of their own: a second pkg_check_modules with the prefix the
# build uses would skip making its imported target.
pkg_check_modules(KELTO_CHECK_TOMLPP QUIET tomlplusplus)
kelto_require(KELTO_CHECK_TOMLPP_FOUND "toml++" libtomlplusplus-dev)
pkg_check_modules(KELTO_CHECK_ARGON2 QUIET libargon2)
kelto_require(KELTO_CHECK_ARGON2_FOUND "libargon2" libargon2-dev)
# Header-only, used without a find module.
include(CheckIncludeFileCXX)
check_include_file_cxx(asio.hpp KELTO_HAVE_ASIO)
kelto_require(KELTO_HAVE_ASIO "standalone Asio" libasio-dev)
if(KELTO_BUILD_TESTS)
  find_package(GTest QUIET)
  kelto_require(GTest_FOUND "GoogleTest (for the C++ tests; -DKELTO_BUILD_TESTS=OFF builds without them)"
                "googletest libgtest-dev")
endif()
