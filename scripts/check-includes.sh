#!/usr/bin/env bash
# Keeps the floors of src/: a file may include its own directory's headers
# and those of any floor below its own, never one above it, and no primitive
# may include another's. What two primitives share belongs on a floor below
# them (pg/ or runtime/). Prints every include that breaks this and fails.
set -euo pipefail
cd "$(dirname "$0")/../src"

# The floors, bottom up: the one place their order is written. Directories
# joined by '+' share a floor and may include each other; directories
# separated by spaces stand side by side and may not.
floors=(
  common
  runtime+obs+config
  pg
  backend
  "kv queue pubsub config_store ratelimit auth blob"
  schedule # built on the queue: its due jobs are enqueued there
  lib
)

declare -A floor_of group_of
for i in "${!floors[@]}"; do
  for group in ${floors[$i]}; do
    for dir in ${group//+/ }; do
      floor_of[$dir]=$i
      group_of[$dir]=$group
    done
  done
done

failures=0
unplaced=()
for dir in */; do
  dir=${dir%/}
  [[ -n ${floor_of[$dir]:-} ]] || unplaced+=("$dir")
done

# Quoted includes only: a name with a directory part names a directory of src/.
while IFS=: read -r file line header; do
  from=${file%%/*}
  to=${header%%/*}
  [[ $header == */* && $from != "$to" ]] || continue
  [[ -n ${floor_of[$from]:-} && -n ${floor_of[$to]:-} ]] || continue
  if ((floor_of[$to] < floor_of[$from])) || [[ ${group_of[$to]} == "${group_of[$from]}" ]]; then
    continue
  fi
  if ((floor_of[$to] > floor_of[$from])); then way=up; else way=sideways; fi
  echo "$file:$line: includes \"$header\": $way from $from to $to" >&2
  failures=$((failures + 1))
done < <(grep -rnoE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"]+"' --include='*.hpp' --include='*.cpp' \
  --include='*.h' --include='*.inc' . | sed -E 's#^\./##; s#:[[:space:]]*\#[[:space:]]*include[[:space:]]*"([^"]+)"$#:\1#')

if ((${#unplaced[@]})); then
  echo "src/ directories on no floor: ${unplaced[*]} (add them to the floors in ${0##*/})" >&2
  failures=$((failures + ${#unplaced[@]}))
fi
if ((failures)); then
  echo "includes: $failures break the floors" >&2
  exit 1
fi
echo "includes: every include keeps to the floors"
