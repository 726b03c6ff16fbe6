#!/usr/bin/env bash
# Runs the key-value benchmarks of keltolib beside its peers and prints ratios.
#
#   bash bench/run.sh [options of bench/kv_bench.py, e.g. --seconds 2 --rounds 5]
#
# Installs what is missing (build dependencies, Debian's redis-server,
# python3-redis, python3-asyncpg, python3-argon2), builds the module, starts a
# throw-away PostgreSQL 17 server and a throw-away redis-server on loopback,
# runs the benchmarks with /usr/bin/python3 and stops both servers again, also when
# something fails on the way. Results: the table on stdout and
# bench/results/latest.json.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
py=/usr/bin/python3

pg_dir=""
redis_dir=""
redis_pid=""
pg_script=""
bench_pid=""

cleanup() {
  local rc=$?
  set +e
  if [[ -n "$bench_pid" ]] && kill -0 "$bench_pid" 2>/dev/null; then
    kill -TERM "$bench_pid" 2>/dev/null
    local i
    for i in $(seq 1 100); do kill -0 "$bench_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$bench_pid" 2>/dev/null
    wait "$bench_pid" 2>/dev/null
  fi
  if [[ -n "$redis_pid" ]]; then
    kill "$redis_pid" 2>/dev/null
    wait "$redis_pid" 2>/dev/null
  fi
  [[ -n "$redis_dir" ]] && rm -rf "$redis_dir"
  if [[ -n "$pg_dir" ]]; then
    bash "$pg_script" stop "$pg_dir" || echo "bench: could not stop PostgreSQL in $pg_dir" >&2
  fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

as_root() {
  if [[ $(id -u) -eq 0 ]]; then "$@"; else sudo "$@"; fi
}

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

ensure_packages() {
  bash scripts/install-deps.sh
  local missing=() p
  for p in redis-server python3-redis python3-asyncpg python3-argon2; do
    installed "$p" || missing+=("$p")
  done
  if ((${#missing[@]})); then
    echo "bench: installing ${missing[*]}" >&2
    as_root apt-get update -qq
    # Debian's package would start a system-wide redis where services may
    # start; the benchmark uses its own server either way.
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
      -o DPkg::Lock::Timeout=600 "${missing[@]}" >&2
  fi
}

free_port() {
  "$py" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# A redis-server of our own: loopback only, nothing written to disk.
start_redis() {
  redis_dir=$(mktemp -d /tmp/kelto-bench-redis.XXXXXX)
  local attempt port i
  for attempt in 1 2 3 4 5; do
    port=$(free_port)
    /usr/bin/redis-server --bind 127.0.0.1 --port "$port" --save "" --appendonly no \
      --dir "$redis_dir" --logfile "$redis_dir/redis.log" --daemonize no --protected-mode yes &
    redis_pid=$!
    for i in $(seq 1 100); do
      if [[ "$(redis-cli -h 127.0.0.1 -p "$port" ping 2>/dev/null)" == "PONG" ]]; then
        redis_port=$port
        return 0
      fi
      kill -0 "$redis_pid" 2>/dev/null || break
      sleep 0.05
    done
    # Most likely the port was taken between the check and the start.
    kill "$redis_pid" 2>/dev/null || true
    wait "$redis_pid" 2>/dev/null || true
    redis_pid=""
    echo "bench: redis-server on port $port did not come up (attempt $attempt)" >&2
  done
  tail -n 20 "$redis_dir/redis.log" >&2 || true
  echo "bench: could not start redis-server" >&2
  return 1
}

ensure_packages
bash scripts/build.sh

pg_script="$root/scripts/pg-test-server.sh"
[[ -f "$pg_script" ]] || { echo "bench: $pg_script is missing" >&2; exit 1; }
# The server runs as `nobody` when we are root: keep its directory under /tmp.
pg_dir=$(mktemp -d /tmp/kelto-bench-pg.XXXXXX)
pg_url=$(bash "$pg_script" start "$pg_dir")

start_redis

mkdir -p bench/results
# In the background so that a signal reaches the trap at once rather than
# after the benchmark has finished.
"$py" bench/kv_bench.py --pg-url "$pg_url" --redis-port "$redis_port" \
  --module-dir "$root/build/python" --json bench/results/latest.json "$@" &
bench_pid=$!
status=0
wait "$bench_pid" || status=$?
bench_pid=""
"$py" bench/flag_bench.py --pg-url "$pg_url" --module-dir "$root/build/python" --json bench/results/flag_latest.json || status=$?
"$py" bench/memory_bench.py --pg-url "$pg_url" --module-dir "$root/build/python" --json bench/results/memory_latest.json || status=$?
"$py" bench/ratelimit_bench.py --pg-url "$pg_url" --module-dir "$root/build/python" --memory --json bench/results/ratelimit_latest.json || status=$?
"$py" bench/queue_bench.py --pg-url "$pg_url" --module-dir "$root/build/python" --json bench/results/queue_latest.json || status=$?
"$py" bench/blob_bench.py --pg-url "$pg_url" --module-dir "$root/build/python" --json bench/results/blob_latest.json || status=$?
"$py" bench/pubsub_bench.py --pg-url "$pg_url" --module-dir "$root/build/python" --json bench/results/pubsub_latest.json || status=$?
"$py" bench/auth_bench.py --pg-url "$pg_url" --module-dir "$root/build/python" --json bench/results/auth_latest.json || status=$?
exit "$status"
