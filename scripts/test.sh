#!/usr/bin/env bash
# One command for every test: installs what is missing, then runs three
# stages side by side, each against a throw-away PostgreSQL 17 server of its
# own where it needs one:
#   plain  checks that includes keep the floors of src/
#          (scripts/check-includes.sh), builds build/ (core, module and its
#          test twin, C++ tests) and runs the C++ and the Python suites,
#          then the filesystem blob store's suites again on tmpfs,
#          overlayfs and a journaled ext4 image (scripts/fs-blob-suites.sh);
#   asan   the same suites on an AddressSanitizer + UBSan build (build-asan/):
#          any report, leaks of the C++ tests included, fails the test;
#   fuzz   the parser fuzz targets (scripts/fuzz.sh), KELTO_FUZZ_SECONDS
#          each (default 5).
# No test depends on the machine's speed, so the stages share it freely.
# Each stage is reported when it ends: one line per suite (counts and time),
# then the whole output of whatever failed. Every output is kept in the log
# directory named at the start and at the end. The last line counts the
# tests of all stages: "tests: N passed, N failed, N skipped".
# For a quicker local run KELTO_TEST_SANITIZERS=0 leaves out the asan stage
# and KELTO_FUZZ_SECONDS=0 the fuzz stage. A KELTO_TEST_PG_URL already set
# serves the plain stage instead of its own server.
set -euo pipefail
cd "$(dirname "$0")/.."

logs=$(mktemp -d /tmp/kelto-test-logs.XXXXXX)
# Under the sanitizers the code runs a few times slower: the tests' limits
# that only catch a hang stretch by this much there.
asan_time_scale=3

# ---- one suite: a command whose output goes to a log of its own ----------------

# suite STAGE NAME KIND COMMAND...: runs COMMAND with its output in
# $logs/STAGE-NAME.log and appends a result row to $logs/STAGE.rows:
# name, passed|FAILED, tests passed, failed, skipped, seconds, log, separated
# by tabs, "-" for counts unknown. KIND says how to count the tests in the
# log: ctest, pytest, fuzz or none (a build).
suite() {
  local stage=$1 name=$2 kind=$3
  shift 3
  local log="$logs/$stage-${name// /-}.log" start=$SECONDS status=passed
  "$@" >"$log" 2>&1 || status=FAILED
  local counts
  counts=$(count_"$kind" "$log")
  printf '%s\t%s\t%s\t%d\t%s\n' "$name" "$status" "$counts" $((SECONDS - start)) "$log" >>"$logs/$stage.rows"
  [[ $status == passed ]]
}

# Each counter prints "passed<TAB>failed<TAB>skipped" for its log.
count_none() { printf -- '-\t-\t-'; }

count_ctest() {
  # "100% tests passed, 0 tests failed out of 1187"; skipped ones are listed
  # under "The following tests did not run:".
  local line total failed skipped
  line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$1" | tail -1) || true
  [[ -n $line ]] || { count_none; return; }
  failed=$(sed -E 's/.* ([0-9]+) tests? failed.*/\1/' <<<"$line")
  total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")
  skipped=$(grep -cE '^[[:space:]]*[0-9]+ - .*\(Skipped\)$' "$1") || true
  printf '%d\t%d\t%d' $((total - failed - skipped)) "$failed" "$skipped"
}

count_pytest() {
  # The closing line of pytest -q: "1 failed, 505 passed, 3 skipped, 2 xfailed in 99.1s".
  local line n word passed=0 failed=0 skipped=0
  line=$(grep -E '^(=+ )?[0-9]+ [a-z]+.* in [0-9.]+s' "$1" | tail -1) || true
  [[ -n $line ]] || { count_none; return; }
  while read -r n word; do
    case $word in
      passed | xpassed) passed=$((passed + n)) ;;
      failed | error | errors) failed=$((failed + n)) ;;
      skipped | xfailed) skipped=$((skipped + n)) ;;
    esac
  done < <(grep -oE '[0-9]+ [a-z]+' <<<"$line")
  printf '%d\t%d\t%d' "$passed" "$failed" "$skipped"
}

count_fs() {
  # scripts/fs-blob-suites.sh: a ctest run and a pytest run, or one line
  # "skipped: <why>" (counted as one skipped test).
  if grep -q '^skipped: ' "$1"; then printf '0\t0\t1'; return; fi
  local c p
  c=$(count_ctest "$1") p=$(count_pytest "$1")
  [[ $c != *-* && $p != *-* ]] || { count_none; return; }
  awk -F'\t' 'NR == 1 { a = $1; b = $2; c = $3 } NR == 2 { printf "%d\t%d\t%d", a + $1, b + $2, c + $3 }' \
    <(echo "$c") <(echo "$p")
}

count_fuzz() {
  # scripts/fuzz.sh ends with a table: target, ok|FAILED, executions, corpus.
  local ok failed
  ok=$(grep -cE '^[a-z]+ +ok ' "$1") || true
  failed=$(grep -cE '^[a-z]+ +FAILED ' "$1") || true
  printf '%d\t%d\t0' "$ok" "$failed"
}

# ---- the stages -------------------------------------------------------------------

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

# The two builds share the machine; the sanitizer build is the longer one
# (about twice the compile time) and gets the larger share.
jobs=${KELTO_BUILD_JOBS:-$(($(nproc) / 2 > 2 ? $(nproc) / 2 : 2))}
asan_jobs=${KELTO_BUILD_JOBS:-$(($(nproc) * 3 / 4 > 2 ? $(nproc) * 3 / 4 : 2))}

stage_plain() {
  local ok=0
  # No include runs up the floors of src/ or sideways between primitives.
  suite plain "include floors" none bash scripts/check-includes.sh || ok=1
  suite plain build none env KELTO_BUILD_JOBS="$jobs" bash scripts/build.sh || return 1
  [[ -n "${KELTO_TEST_PG_URL:-}" ]] || own_server
  suite plain "C++ tests" ctest ctest --test-dir build --output-on-failure --parallel "$(nproc)" --timeout 600 || ok=1
  # Here only, the package tests (pip install and pip wheel of the checkout,
  # a Release build of the module: quick while ccache holds its objects).
  suite plain "Python tests" pytest env KELTO_TEST_PACKAGE=1 KELTO_BUILD_JOBS="$jobs" \
    /usr/bin/python3 -m pytest -q tests/python || ok=1
  # The filesystem blob store's suites again, on the file systems
  # applications keep their files on (each a private mount).
  local fs
  for fs in tmpfs overlayfs ext4; do
    suite plain "fs blob suites on $fs" fs bash scripts/fs-blob-suites.sh "$fs" || ok=1
  done
  return "$ok"
}

stage_asan() {
  suite asan build none env KELTO_SANITIZE=ON KELTO_BUILD_JOBS="$asan_jobs" bash scripts/build.sh || return 1
  KELTO_TEST_PG_URL=
  own_server
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 KELTO_TEST_TIME_SCALE=$asan_time_scale
  local ok=0
  suite asan "C++ tests" ctest env ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=0 \
    ctest --test-dir build-asan --output-on-failure --parallel "$(nproc)" --timeout 900 || ok=1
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
  # the fork with calls in flight: the sanitizer's allocator (GCC 12) is not
  # safe across fork() in a threaded process, and the child now and then
  # hangs inside it. The plain stage runs that test.
  # The runtime is inherited by every program the tests start; ps hangs in
  # it at start-up, so ps runs through a wrapper that drops it.
  local bin="$PWD/build-asan/unpreloaded-bin"
  mkdir -p "$bin"
  printf '#!/bin/sh\nunset LD_PRELOAD\nexec %s "$@"\n' "$(command -v ps)" >"$bin/ps"
  chmod +x "$bin/ps"
  suite asan "Python tests" pytest env PATH="$bin:$PATH" \
    LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libstdc++.so)" PYTHONMALLOC=malloc \
    ASAN_OPTIONS=detect_leaks=0:detect_stack_use_after_return=0 KELTO_PY_MODULE_DIR="$PWD/build-asan/python-test" \
    /usr/bin/python3 -m pytest -q -p no:cacheprovider \
    -k "not peak_memory and not do_not_leak and not test_fork_with_calls_in_flight" tests/python || ok=1
  return "$ok"
}

stage_fuzz() {
  suite fuzz "fuzz targets, ${KELTO_FUZZ_SECONDS:-5} s each" fuzz \
    env FUZZ_BUILD_JOBS=2 bash scripts/fuzz.sh "${KELTO_FUZZ_SECONDS:-5}"
}

# ---- reporting ----------------------------------------------------------------------

# The lines of a log worth reading when its suite failed: a build's without
# the progress lines, ctest's without the tests that passed, the rest whole.
failure_output() {
  grep -vE '^\[[0-9]+/[0-9]+\] |^ *Start +[0-9]+: |^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed +[0-9.]+ sec$' "$1" || true
}

total_passed=0 total_failed=0 total_skipped=0

report_stage() {
  local s=$1 result=$2 took=$3 name status passed failed skipped seconds log counts
  printf '\n== Stage %s: %s after %d s\n' "$s" "$result" "$took"
  [[ -f "$logs/$s.rows" ]] || touch "$logs/$s.rows"
  while IFS=$'\t' read -r name status passed failed skipped seconds log; do
    if [[ $passed != - ]]; then
      counts="$passed passed, $failed failed"
      ((skipped == 0)) || counts+=", $skipped skipped"
      total_passed=$((total_passed + passed)) total_failed=$((total_failed + failed))
      total_skipped=$((total_skipped + skipped))
    elif [[ $status == passed ]]; then
      counts=ok
    else
      counts=FAILED
      total_failed=$((total_failed + 1))  # a build, or a run that counted nothing
    fi
    printf '   %-34s %-36s %5d s\n' "$name" "$counts" "$seconds"
  done <"$logs/$s.rows"
  while IFS=$'\t' read -r name status passed failed skipped seconds log; do
    [[ $status == FAILED ]] || continue
    printf '\n---- %s / %s failed; its output (%s):\n' "$s" "$name" "$log"
    failure_output "$log"
  done <"$logs/$s.rows"
  if [[ $result == FAILED ]] && [[ -s "$logs/$s.log" ]]; then
    printf '\n---- the rest of stage %s (%s):\n' "$s" "$logs/$s.log"
    cat "$logs/$s.log"
  fi
}

# ---- the run -----------------------------------------------------------------------

printf '== Setup: Debian packages, PostgreSQL 17 and 15 server builds (logs in %s)\n' "$logs"
setup_start=$SECONDS
if ! {
  bash scripts/install-deps.sh
  bash scripts/install-pg17.sh
  bash scripts/install-pg-old.sh >"$logs/pg-old-bin"
} >"$logs/setup.log" 2>&1; then
  cat "$logs/setup.log"
  printf 'setup FAILED (log: %s)\n' "$logs/setup.log"
  exit 1
fi
KELTO_TEST_PG_OLD_BIN=$(tail -1 "$logs/pg-old-bin")
export KELTO_TEST_PG_OLD_BIN
printf '   ready after %d s\n' $((SECONDS - setup_start))

stages=(plain)
[[ ${KELTO_TEST_SANITIZERS:-1} == 0 ]] || stages+=(asan)
[[ ${KELTO_FUZZ_SECONDS:-5} == 0 ]] || stages+=(fuzz)

declare -A pid started result took
for s in "${stages[@]}"; do
  # Each stage's own lines (its server, say) go to its log; its suites to theirs.
  ( "stage_$s" ) >"$logs/$s.log" 2>&1 &
  pid[$s]=$!
  started[$s]=$SECONDS
done
printf '\n== Running the stages %s side by side; each is reported when it ends\n' "${stages[*]}"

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
    report_stage "$s" "${result[$s]}" "${took[$s]}"
  done
  left=("${still[@]}")
done

printf '\n== Summary (all output kept in %s)\n' "$logs"
status=0
for s in "${stages[@]}"; do
  printf '  %-6s %-7s %4d s\n' "$s" "${result[$s]}" "${took[$s]}"
  [[ ${result[$s]} == passed ]] || status=1
done
printf 'tests: %d passed, %d failed, %d skipped\n' "$total_passed" "$total_failed" "$total_skipped"
exit "$status"
