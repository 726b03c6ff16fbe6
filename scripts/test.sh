#!/usr/bin/env bash
# One command for every test: installs what is missing, builds, starts a
# throw-away PostgreSQL 17 server, runs the C++ and Python suites against it
# and stops the server again.
set -euo pipefail
cd "$(dirname "$0")/.."

step() { printf '\n== %s\n' "$*"; }

step "Debian packages"
bash scripts/install-deps.sh

step "PostgreSQL server builds (17, and 15 for the test that older servers are refused)"
bash scripts/install-pg17.sh >/dev/null
KELTO_TEST_PG_OLD_BIN=$(bash scripts/install-pg-old.sh)
export KELTO_TEST_PG_OLD_BIN

step "Build (library, module, C++ tests)"
bash scripts/build.sh
[[ -f build/python/keltolib.abi3.so ]] || { echo "test: the module build/python/keltolib.abi3.so was not built" >&2; exit 1; }

if [[ -z "${KELTO_TEST_PG_URL:-}" ]]; then
  step "Throw-away PostgreSQL 17 server"
  pg_dir=$(mktemp -d /tmp/kelto-pg-test.XXXXXX)
  trap 'bash scripts/pg-test-server.sh stop "$pg_dir"' EXIT
  KELTO_TEST_PG_URL=$(bash scripts/pg-test-server.sh start "$pg_dir")
  export KELTO_TEST_PG_URL
  # The password stays out of the log.
  echo "test PostgreSQL: $(sed -E 's#//([^:/@]+):[^@]*@#//\1:***@#' <<<"$KELTO_TEST_PG_URL")"
fi

step "C++ tests"
ctest --test-dir build --output-on-failure --parallel "$(nproc)" --timeout 600

step "Python tests"
PYTHONPATH="$PWD/build/python" /usr/bin/python3 -m pytest -q tests/python
