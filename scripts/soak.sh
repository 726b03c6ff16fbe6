#!/usr/bin/env bash
# The long runs that don't fit in CI: the property test over every method
# with many examples (KELTO_FUZZ_EXAMPLES, default 300 per method and
# backend), then the leak check of scripts/soak.py (a million memory calls,
# 200,000 PostgreSQL calls, 1,000 clients), then scripts/lease_churn.py
# (workers whose short leases run out beside maintain(), for
# KELTO_CHURN_SECONDS, default 120: no deadlock, no error, exact delivery
# counts). Expects a built tree
# (scripts/build.sh); uses KELTO_TEST_PG_URL or starts a throw-away server.
# Extra arguments go to soak.py (e.g. --memory-calls 100000 for a quick look).
set -euo pipefail
cd "$(dirname "$0")/.."
[[ -f build/python/keltolib.abi3.so ]] || { echo "soak: build first (scripts/build.sh)" >&2; exit 1; }

if [[ -z "${KELTO_TEST_PG_URL:-}" ]]; then
  pg_dir=$(mktemp -d /tmp/kelto-pg-soak.XXXXXX)
  trap 'bash scripts/pg-test-server.sh stop "$pg_dir"' EXIT
  KELTO_TEST_PG_URL=$(bash scripts/pg-test-server.sh start "$pg_dir")
  export KELTO_TEST_PG_URL
fi

printf '\n== property test, %s examples per method and backend\n' "${KELTO_FUZZ_EXAMPLES:-300}"
KELTO_FUZZ_EXAMPLES="${KELTO_FUZZ_EXAMPLES:-300}" PYTHONPATH="$PWD/build/python" \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/python/test_fuzz_methods.py

printf '\n== leak check\n'
PYTHONPATH="$PWD/build/python" /usr/bin/python3 scripts/soak.py "$@"

printf '\n== lease churn\n'
PYTHONPATH="$PWD/build/python" /usr/bin/python3 scripts/lease_churn.py --seconds "${KELTO_CHURN_SECONDS:-120}"
