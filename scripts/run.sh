#!/usr/bin/env bash
# Sets up the machine, builds the system and runs a short demonstration of it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
"$top/scripts/build.sh" default

build="$top/build/default"
testmonitor="$build/framework/testmonitor/testmonitor"
tessary="$build/linkcheck/tessary"
comrouterd="$build/platform/com/comrouterd"
work=$(mktemp -d "${TMPDIR:-/tmp}/supervision-run.XXXXXX")
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do
    kill -KILL "$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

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
echo "=== tessary on the three VMs (retry 2, interval 500 ms), one communication daemon"
if [ "$(id -u)" -ne 0 ]; then
  echo "  (skipped: each VM runs in a UTS namespace of its own, which needs root)"
  exit 0
fi
hk_host=$(sed -n 's/^SUPERVISION_HOUSEKEEPING_HOST_NAME:STRING=//p' "$build/CMakeCache.txt")
ap_host=$(sed -n 's/^SUPERVISION_ADAPTIVE_HOST_NAME:STRING=//p' "$build/CMakeCache.txt")
jp_host=$(sed -n 's/^SUPERVISION_JAVA_HOST_NAME:STRING=//p' "$build/CMakeCache.txt")
export ZN_COM_SOCKET="$work/comrouter.sock"
"$comrouterd" -s "$ZN_COM_SOCKET" >"$work/comrouterd.log" 2>&1 &
router=$!
pids+=("$router")
for _ in $(seq 50); do
  grep -q "comrouterd ready" "$work/comrouterd.log" && break
  sleep 0.1
done
sed 's/^/  | /' "$work/comrouterd.log"
declare -A vm_pid
for host in "$hk_host" "$ap_host" "$jp_host"; do
  ARA_LOG_LEVEL=debug unshare --uts sh -c 'hostname "$1"; exec "$2" 2 500' sh "$host" "$tessary" \
    >"$work/$host.log" 2>&1 &
  vm_pid[$host]=$!
  pids+=("$!")
done
sleep 3
for host in "$hk_host" "$ap_host" "$jp_host"; do
  echo "--- $host after 3 s (start-up, then the last self-test):"
  grep -E "Registered callback|Subscribe Event|Reply thread" "$work/$host.log" | sed 's/^/  | /'
  grep -E "Send selftest|received data from selftest|Reference_Value|Received_Value|COM: " "$work/$host.log" \
    | tail -n 4 | sed 's/^/  | /'
done

echo "--- the communication breaks: comrouterd is killed"
{ kill -KILL "$router"; wait "$router"; } 2>/dev/null || true
for host in "$hk_host" "$ap_host" "$jp_host"; do
  echo "--- $host:"
  wait_for_end "${vm_pid[$host]}" 10
  grep -E "COM: Transport exception|alive: false|: exit\." "$work/$host.log" | tail -n 3 | sed 's/^/  | /'
done
