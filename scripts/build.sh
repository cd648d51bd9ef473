#!/usr/bin/env bash
# Configures and builds one variant into build/<variant>, with compiler
# warnings as errors (SUPERVISION_WERROR):
#   build.sh [default|asan|tsan]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
variant=${1:-default}
case "$variant" in
  default) flags=() ;;
  asan) flags=(-DSUPERVISION_ASAN=ON) ;;
  tsan) flags=(-DSUPERVISION_TSAN=ON) ;;
  *) echo "unknown build variant: $variant" >&2; exit 2 ;;
esac
cmake -S "$top" -B "$top/build/$variant" -G Ninja -DSUPERVISION_WERROR=ON "${flags[@]}" >/dev/null
cmake --build "$top/build/$variant" -j "$(nproc)"
