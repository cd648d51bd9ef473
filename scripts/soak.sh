#!/usr/bin/env bash
# Soak test of the whole system: every program together under full CPU load,
# faults injected and cleared at random per service (tests/soak/).
#   soak.sh <minutes> [<build directory, default build/default>] [options of the soak program]
# Needs root (private mount and UTS namespaces).  Exit status 0 only when
# nothing failed.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
minutes=${1:-}
if ! [[ "$minutes" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: soak.sh <minutes> [<build directory>] [soak options]" >&2
  exit 2
fi
shift
build="$top/build/default"
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then
  build=$1
  shift
fi
soak="$build/tests/soak/soak"
if [ ! -x "$soak" ]; then
  echo "soak.sh: $soak is missing; build first (scripts/build.sh default)" >&2
  exit 2
fi
exec "$soak" -s $((minutes * 60)) "$@"
