#!/usr/bin/env bash
# Sets up the machine, checks the formatting, builds every variant (warnings
# are errors) and runs every test: the plain build,
# AddressSanitizer+UndefinedBehaviorSanitizer and ThreadSanitizer.
# Tests labelled "nosanitize" run in the plain build only; the sanitizer
# settings are in cmake/Sanitizers.cmake.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"

echo "=== format"
"$top/scripts/format.sh"

jobs=$(nproc)
status=0
for variant in default asan tsan; do
  echo "=== build: $variant"
  "$top/scripts/build.sh" "$variant"
  echo "=== test: $variant"
  label=()
  [ "$variant" = default ] || label=(-LE nosanitize)
  if ! ctest --test-dir "$top/build/$variant" --output-on-failure -j "$jobs" --timeout 300 "${label[@]}"; then
    status=1
  fi
done
exit $status
