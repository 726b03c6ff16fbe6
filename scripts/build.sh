#!/usr/bin/env bash
# Configures and builds into build/: everything (core, tests, Python module)
# by default, or only the targets named (e.g. `build.sh keltolib`).
# KELTO_SANITIZE=ON builds with ASan and UBSan into build-asan/ instead;
# KELTO_BUILD_DIR and KELTO_BUILD_JOBS choose the directory and parallelism.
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
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="${KELTO_BUILD_TYPE:-RelWithDebInfo}" -DKELTO_SANITIZE="$sanitize" \
  "${launcher[@]}" >/dev/null
targets=()
for t in "$@"; do targets+=(--target "$t"); done
cmake --build "$dir" --parallel "${KELTO_BUILD_JOBS:-$(nproc)}" "${targets[@]}"
