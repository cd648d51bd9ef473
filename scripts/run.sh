#!/usr/bin/env bash
# Sets up the machine, builds the system and runs a short demonstration of it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
"$top/scripts/build.sh" default

build="$top/build/default"
testmonitor="$build/framework/testmonitor/testmonitor"
work=$(mktemp -d "${TMPDIR:-/tmp}/supervision-run.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Waits up to $2 seconds for the process $1 to end; prints its exit status.
wait_for_end() {
  local pid=$1 limit=$2 waited=0
  while kill -0 "$pid" 2>/dev/null && [ "$waited" -lt $((limit * 10)) ]; do
    sleep 0.1
    waited=$((waited + 1))
  done
  if kill -0 "$pid" 2>/dev/null; then
    echo "  (still running after ${limit} s, killing it)"
    kill -KILL "$pid" 2>/dev/null || true
  fi
  local status=0
  wait "$pid" || status=$?
  echo "  exit status: $status"
}

show() { sed 's/^/  | /' "$1"; }

echo
echo "=== testmonitor: a monitor on the framework, watching a file (retry 2, interval 200 ms)"
touch "$work/alive"
TESTMONITOR_ALIVE_FILE="$work/alive" "$testmonitor" 2 200 2>"$work/first.log" &
first=$!
sleep 1
echo "--- alive after 1 s:"
show "$work/first.log"
echo "--- SIGTERM:"
kill -TERM "$first"
wait_for_end "$first" 5
grep -E "Caught signal|Stop monitoring|Stopped monitoring" "$work/first.log" | sed 's/^/  | /'

echo
echo "=== a second testmonitor; its file goes away after 1 s"
TESTMONITOR_ALIVE_FILE="$work/alive" "$testmonitor" 2 200 2>"$work/second.log" &
second=$!
sleep 1
rm -f "$work/alive"
wait_for_end "$second" 5
echo "--- its last lines:"
tail -n 8 "$work/second.log" | sed 's/^/  | /'
