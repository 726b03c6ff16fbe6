#!/usr/bin/env bash
# Configures and builds into build/: everything (core, tests, Python module)
# by default, or only the targets named (e.g. `build.sh keltolib`).
# KELTO_SANITIZE=ON builds with ASan and UBSan into build-asan/ instead;
# KELTO_BUILD_TESTS=OFF leaves out the C++ tests and the module's test twin
# (what ships only); KELTO_BUILD_DIR and KELTO_BUILD_JOBS choose the
# directory and parallelism. The library compiles one source directory at a
# time; `cmake -B build -DKELTO_UNITY_BUILD=OFF` once makes that build
# directory compile file by file instead, which rebuilds one edited file
# sooner.
set -euo pipefail
cd "$(dirname "$0")/.."
sanitize=${KELTO_SANITIZE:-OFF}
default_dir=build
[[ $sanitize == ON ]] && default_dir=build-asan
dir=${KELTO_BUILD_DIR:-$default_dir}
launcher=()
command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
# Paths relative to the checkout, so that another clone (a CI run) hits the
# same cache entries.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
# The sources are compiled with a precompiled header, which ccache caches
# only when told to trust its timestamps and predefined macros (the header
# is rebuilt, and cached, whenever what it includes changes).
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="${KELTO_BUILD_TYPE:-RelWithDebInfo}" -DKELTO_SANITIZE="$sanitize" \
  -DKELTO_BUILD_TESTS="${KELTO_BUILD_TESTS:-ON}" "${launcher[@]}" >/dev/null
targets=()
for t in "$@"; do targets+=(--target "$t"); done
cmake --build "$dir" --parallel "${KELTO_BUILD_JOBS:-$(nproc)}" "${targets[@]}"
