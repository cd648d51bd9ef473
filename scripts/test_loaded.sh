#!/usr/bin/env bash
# Runs the whole test suite of one build several times in a row on two CPUs
# that two busy loops keep busy at normal priority, as on a CI machine of two
# cores that other work shares:
#
#   test_loaded.sh [-n <runs>] [-c <cpu list>] [-j <jobs>] [<build directory>] [-- <ctest options>]
#
#   -n  runs in a row (default 3)
#   -c  the CPUs (taskset list, e.g. 6,7) that ctest, every test process and
#       the busy loops are pinned to (default: the first two this script may
#       use)
#   -j  tests run at once (default: the number of those CPUs)
#   build directory: default build/default; in a sanitizer build the tests
#       labelled nosanitize are left out, as scripts/test.sh does
#   ctest options: e.g. -L timing, or -R <regex>
#
# Prints per run how many tests passed and which failed, keeps each run's
# ctest output in <build directory>/loaded-runs/run-<n>.log and ends with
# status 0 only when every run passed.  Needs root, as the tests do.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

runs=3
cpus=""
jobs=""
while getopts "n:c:j:" option; do
  case "$option" in
    n) runs=$OPTARG ;;
    c) cpus=$OPTARG ;;
    j) jobs=$OPTARG ;;
    *) sed -n '2,20p' "$0" >&2; exit 2 ;;
  esac
done
# getopts takes a "--" right after the options itself.
ended_by_dashes=false
[ "$OPTIND" -gt 1 ] && [ "${*:OPTIND-1:1}" = "--" ] && ended_by_dashes=true
shift $((OPTIND - 1))
build="$top/build/default"
if ! $ended_by_dashes && [ $# -gt 0 ] && [ "$1" != "--" ]; then
  build=$(cd "$1" && pwd)
  shift
fi
[ "${1:-}" = "--" ] && shift
ctest_options=("$@")

if ! [[ "$runs" =~ ^[1-9][0-9]*$ ]]; then
  echo "test_loaded.sh: -n takes a number of runs" >&2
  exit 2
fi
if [ ! -f "$build/CTestTestfile.cmake" ]; then
  echo "test_loaded.sh: $build holds no build with tests (scripts/build.sh first)" >&2
  exit 2
fi
if [ -z "$cpus" ]; then
  # The first two CPUs of this script's own affinity list, e.g. "0-7" or "2,5,6".
  allowed=$(taskset -pc $$ | sed 's/.*: //')
  cpus=$(python3 -c '
import sys
cpus = []
for part in sys.argv[1].split(","):
    first, _, last = part.partition("-")
    cpus.extend(range(int(first), int(last or first) + 1))
print(",".join(map(str, cpus[:2])))' "$allowed")
fi
cpu_count=$(awk -F, '{print NF}' <<<"$cpus")
if [ "$cpu_count" -lt 1 ] || ! taskset -c "$cpus" true 2>/dev/null; then
  echo "test_loaded.sh: cannot pin to CPUs '$cpus'" >&2
  exit 2
fi
jobs=${jobs:-$cpu_count}

label=()
if grep -Eq '^SUPERVISION_(ASAN|TSAN):BOOL=ON' "$build/CMakeCache.txt"; then
  label=(-LE nosanitize)
fi

loops=()
stop_loops() {
  local pid
  for pid in "${loops[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  loops=()
}
trap stop_loops EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

logs="$build/loaded-runs"
mkdir -p "$logs"
echo "=== $(date -u '+%Y-%m-%d %H:%M UTC'): $runs run(s) of the tests of $build" \
     "on CPUs $cpus, $jobs at once, beside 2 busy loops; load average $(cut -d' ' -f1-3 /proc/loadavg)"

failed_runs=0
for run in $(seq 1 "$runs"); do
  for _ in 1 2; do
    taskset -c "$cpus" bash -c 'while :; do :; done' &
    loops+=($!)
  done
  log="$logs/run-$run.log"
  started=$(date +%s)
  status=0
  taskset -c "$cpus" ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 300 --no-tests=error \
    "${label[@]}" "${ctest_options[@]}" >"$log" 2>&1 || status=$?
  seconds=$(($(date +%s) - started))
  stop_loops

  result=$(grep -E '^[0-9]+% tests passed' "$log" | tail -1 || true)
  failed=$(sed -n '/The following tests FAILED:/,$p' "$log" | grep -E '^[[:space:]]+[0-9]+ - ' |
    sed -E 's/^[[:space:]]+[0-9]+ - //' | paste -sd ';' - | sed 's/;/; /g' || true)
  if [ "$status" -eq 0 ]; then
    line="run $run: passed, ${result:-no tests run} (${seconds} s)"
  else
    failed_runs=$((failed_runs + 1))
    line="run $run: FAILED, ${result:-ctest status $status} (${seconds} s); failed: ${failed:-see $log}"
  fi
  echo "$line"
done

echo "=== $((runs - failed_runs)) of $runs run(s) passed; load average $(cut -d' ' -f1-3 /proc/loadavg)"
[ "$failed_runs" -eq 0 ]
