#!/usr/bin/env bash
# Runs every benchmark of a build and prints their figures; builds nothing
# (build first, e.g. scripts/build.sh default).
#
#   benchmarks/run.sh [<build dir>] [--duration <s>] [--injections <n>] [--settings short|default|both]
#                     [--env NAME=VALUE]...
#
# <build dir> defaults to build/default of this checkout; a sanitizer build
# measures the sanitizer, not the programs.  --duration is the idle
# measurement (60 s), --injections the faults per monitor and setting (20),
# --env a setting passed to every monitor.  Needs root (tessary runs in UTS
# namespaces).  One after the other, so that none disturbs another's
# figures: the monitors' idle cost and the CPU time of its parts, their
# detection latency, and vantreld's throughput.  Takes about 10 minutes.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build/default"
if [ $# -gt 0 ] && [ "${1#--}" = "$1" ]; then
  build=$1
  shift
fi
idle=()
latency=()
while [ $# -gt 0 ]; do
  case "$1" in
    --duration) idle+=(--duration "$2"); shift 2 ;;
    --injections|--settings) latency+=("$1" "$2"); shift 2 ;;
    --env) idle+=(--env "$2"); latency+=(--env "$2"); shift 2 ;;
    *) echo "usage: $0 [<build dir>] [--duration <s>] [--injections <n>] [--settings short|default|both] [--env NAME=VALUE]..." >&2
       exit 2 ;;
  esac
done
bin="$build/benchmarks"
for program in monitor_idle_benchmark monitor_parts_benchmark monitor_latency_benchmark vantreld_benchmark; do
  if [ ! -x "$bin/$program" ]; then
    echo "$bin/$program not found: build first (scripts/build.sh default)" >&2
    exit 1
  fi
done
if [ "$(id -u)" -ne 0 ]; then
  echo "the benchmarks need root (UTS namespaces for tessary's VMs)" >&2
  exit 1
fi

status=0
echo "=== $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) CPUs, $(uptime)"
echo
echo "=== Idle cost of the monitors"
"$bin/monitor_idle_benchmark" "${idle[@]}" || status=1
echo
echo "=== The parts of a monitor's work at rest that the floor does not do"
"$bin/monitor_parts_benchmark" --rounds 20000 || status=1
"$bin/monitor_parts_benchmark" --rounds 20000 --sigpipe default || status=1
echo
echo "=== Detection latency of the monitors"
# Progress (one line per injection) goes to standard error; the figures follow at the end.
"$bin/monitor_latency_benchmark" "${latency[@]}" || status=1
echo
echo "=== vantreld"
"$bin/vantreld_benchmark" || status=1
exit $status
