#!/usr/bin/env bash
# One command for every test: installs what is missing, then runs three
# stages side by side, each against a throw-away PostgreSQL 17 server of its
# own where it needs one, and prints each stage's log as it finishes:
#   plain  builds build/ (core, module, C++ tests) and runs the C++ and the
#          Python suites;
#   asan   the same suites on an AddressSanitizer + UBSan build (build-asan/):
#          any report, leaks of the C++ tests included, fails the test;
#   fuzz   the parser fuzz targets (scripts/fuzz.sh), KELTO_FUZZ_SECONDS
#          each (default 5).
# For a quicker local run KELTO_TEST_SANITIZERS=0 leaves out the asan stage
# and KELTO_FUZZ_SECONDS=0 the fuzz stage. A KELTO_TEST_PG_URL already set
# serves the plain stage instead of its own server.
set -euo pipefail
cd "$(dirname "$0")/.."

step() { printf '\n== %s\n' "$*"; }

step "Debian packages"
bash scripts/install-deps.sh

step "PostgreSQL server builds (17, and 15 for the test that older servers are refused)"
bash scripts/install-pg17.sh >/dev/null
KELTO_TEST_PG_OLD_BIN=$(bash scripts/install-pg-old.sh)
export KELTO_TEST_PG_OLD_BIN

# The two builds share the machine; the sanitizer build is the longer one
# (about twice the compile time) and gets the larger share.
jobs=${KELTO_BUILD_JOBS:-$(( $(nproc) / 2 > 2 ? $(nproc) / 2 : 2 ))}
asan_jobs=${KELTO_BUILD_JOBS:-$(( $(nproc) * 3 / 4 > 2 ? $(nproc) * 3 / 4 : 2 ))}

# Starts a throw-away server for the calling stage (stopped when it exits)
# and exports its URL.
own_server() {
  local dir
  dir=$(mktemp -d /tmp/kelto-pg-test.XXXXXX)
  trap "bash scripts/pg-test-server.sh stop '$dir'" EXIT
  KELTO_TEST_PG_URL=$(bash scripts/pg-test-server.sh start "$dir")
  export KELTO_TEST_PG_URL
  # The password stays out of the log.
  echo "test PostgreSQL: $(sed -E 's#//([^:/@]+):[^@]*@#//\1:***@#' <<<"$KELTO_TEST_PG_URL")"
}

stage_plain() {
  step "Build (library, module, C++ tests)"
  KELTO_BUILD_JOBS=$jobs bash scripts/build.sh
  [[ -f build/python/keltolib.abi3.so ]] || { echo "test: the module build/python/keltolib.abi3.so was not built" >&2; exit 1; }
  [[ -n "${KELTO_TEST_PG_URL:-}" ]] || own_server
  step "C++ tests"
  ctest --test-dir build --output-on-failure --parallel "$(nproc)" --timeout 600
  step "Python tests"
  # Here only, the package tests (pip install and pip wheel of the checkout,
  # a Release build of the module: quick while ccache holds its objects).
  KELTO_TEST_PACKAGE=1 KELTO_BUILD_JOBS=$jobs PYTHONPATH="$PWD/build/python" /usr/bin/python3 -m pytest -q tests/python
}

stage_asan() {
  step "Build with AddressSanitizer and UBSan"
  KELTO_SANITIZE=ON KELTO_BUILD_JOBS=$asan_jobs bash scripts/build.sh
  [[ -f build-asan/python/keltolib.abi3.so ]] || { echo "test: build-asan/python/keltolib.abi3.so was not built" >&2; exit 1; }
  KELTO_TEST_PG_URL=
  own_server
  # The suites of both stages at once make timing-sensitive tests of the
  # plain stage fail: the sanitizer suites wait for the plain stage to end.
  if [[ -n "${pid[plain]:-}" ]]; then
    while kill -0 "${pid[plain]}" 2>/dev/null; do sleep 2; done
  fi
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  step "C++ tests under the sanitizers"
  ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=0 \
    ctest --test-dir build-asan --output-on-failure --parallel "$(nproc)" --timeout 900
  step "Python tests against the sanitizer build of the module"
  # The interpreter is not built with ASan, so the runtime has to be loaded
  # first, and libstdc++ with it: the runtime finds the C++ throw it hooks
  # only in libraries present at its start, and aborts at the module's first
  # exception otherwise. Python frees little at exit by design, which the
  # leak checker would report as CPython's leaks, not ours: leak checking
  # stays off here (the C++ suites check the library's own). The plain
  # allocator instead of pymalloc lets ASan see past the end of every Python
  # object the module reads. Left out: the two memory measurements (peak and
  # growth over repeated calls), which under ASan measure the sanitizer's
  # quarantine of freed blocks and its shadow memory, not the module; and
  # the fork with calls in flight on PostgreSQL, whose child does not finish
  # within its 90 s under ASan (to be looked into; the plain stage runs it).
  # The runtime is inherited by every program the tests start; ps hangs in
  # it at start-up, so ps runs through a wrapper that drops it.
  local bin="$PWD/build-asan/unpreloaded-bin"
  mkdir -p "$bin"
  printf '#!/bin/sh\nunset LD_PRELOAD\nexec %s "$@"\n' "$(command -v ps)" >"$bin/ps"
  chmod +x "$bin/ps"
  PATH="$bin:$PATH" LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libstdc++.so)" PYTHONMALLOC=malloc \
    ASAN_OPTIONS=detect_leaks=0:detect_stack_use_after_return=0 \
    KELTO_PY_MODULE_DIR="$PWD/build-asan/python" PYTHONPATH="$PWD/build-asan/python" \
    /usr/bin/python3 -m pytest -q -p no:cacheprovider -k "not peak_memory and not do_not_leak and not test_fork_with_calls_in_flight" tests/python
}

stage_fuzz() {
  step "Parser fuzz targets, ${KELTO_FUZZ_SECONDS:-5} s each"
  FUZZ_BUILD_JOBS=2 bash scripts/fuzz.sh "${KELTO_FUZZ_SECONDS:-5}"
}

stages=(plain)
[[ ${KELTO_TEST_SANITIZERS:-1} == 0 ]] || stages+=(asan)
[[ ${KELTO_FUZZ_SECONDS:-5} == 0 ]] || stages+=(fuzz)

logs=$(mktemp -d /tmp/kelto-test-logs.XXXXXX)
declare -A pid started
for s in "${stages[@]}"; do
  ( set -euo pipefail; "stage_$s" ) >"$logs/$s.log" 2>&1 &
  pid[$s]=$!
  started[$s]=$SECONDS
done
step "Running stages: ${stages[*]} (logs in $logs)"

# Reports the stages in the order they finish.
declare -A result took
left=("${stages[@]}")
while ((${#left[@]})); do
  running=()
  for s in "${left[@]}"; do running+=("${pid[$s]}"); done
  wait -n "${running[@]}" 2>/dev/null || true
  still=()
  for s in "${left[@]}"; do
    if kill -0 "${pid[$s]}" 2>/dev/null; then still+=("$s"); continue; fi
    if wait "${pid[$s]}"; then result[$s]=passed; else result[$s]=FAILED; fi
    took[$s]=$((SECONDS - started[$s]))
    printf '\n######## stage %s: %s after %d s\n' "$s" "${result[$s]}" "${took[$s]}"
    cat "$logs/$s.log"
  done
  left=("${still[@]}")
done

step "Summary"
status=0
for s in "${stages[@]}"; do
  printf '  %-6s %-7s %4d s\n' "$s" "${result[$s]}" "${took[$s]}"
  [[ ${result[$s]} == passed ]] || status=1
done
exit "$status"
