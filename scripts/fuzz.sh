#!/usr/bin/env bash
# Builds the parser fuzz targets (clang, libFuzzer, ASan and UBSan) into
# build-fuzz/ and runs each for SECONDS (default 60), all at once. Each
# starts from its seed corpus (tests/fuzz/seeds.py: the test tables plus
# tests/fuzz/regressions/) and keeps what it finds in
# build-fuzz/corpus/<target>/, so a later run goes on from there.
# A crash, sanitizer report, failed check, leak or an input slower than
# FUZZ_TIMEOUT seconds (default 10) fails the script; the input is left in
# build-fuzz/artifacts/ (add it to tests/fuzz/regressions/<target>/ with the fix).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
targets=(cron presign config conninfo args)

launcher=()
command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
# Paths relative to the checkout, so that another clone (a CI run) hits the
# same cache entries.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELTO_FUZZ=ON \
  "${launcher[@]}" >/dev/null
cmake --build build-fuzz --parallel "${FUZZ_BUILD_JOBS:-$(nproc)}"

python3 tests/fuzz/seeds.py build-fuzz/corpus
mkdir -p build-fuzz/artifacts build-fuzz/logs

# The leak checker on every target but the one that embeds the interpreter:
# Python keeps caches that grow from input to input, so nearly every input
# would set off a scan of its whole heap (a thousandth of the speed). That
# target checks instead that no reference count of its objects changes.
leaks_for() { [[ $1 == args ]] && echo 0 || echo 1; }

pids=()
for t in "${targets[@]}"; do
  ASAN_OPTIONS=detect_leaks=$(leaks_for "$t") \
    "build-fuzz/tests/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout="${FUZZ_TIMEOUT:-10}" \
    -print_final_stats=1 -artifact_prefix="build-fuzz/artifacts/$t-" "build-fuzz/corpus/$t" \
    >"build-fuzz/logs/$t.log" 2>&1 &
  pids+=($!)
done

failed=0
printf '%-10s %-6s %12s %10s\n' target result executions corpus
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}"; then result=ok; else result=FAILED; failed=1; fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "build-fuzz/logs/$t.log" | tail -1)
  printf '%-10s %-6s %12s %10s\n' "$t" "$result" "${runs:-?}" "$(ls "build-fuzz/corpus/$t" | wc -l)"
done
if ((failed)); then
  for t in "${targets[@]}"; do
    if grep -qE '^(==[0-9]+==ERROR|SUMMARY|.*check failed)|ALARM|deadly signal' "build-fuzz/logs/$t.log"; then
      echo "--- $t (build-fuzz/logs/$t.log):" >&2
      grep -E -A25 '==[0-9]+==ERROR|check failed|ALARM|deadly signal|runtime error' "build-fuzz/logs/$t.log" | head -60 >&2
    fi
  done
  ls build-fuzz/artifacts >&2
  exit 1
fi
