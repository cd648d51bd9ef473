#!/usr/bin/env bash
# Runs clang-tidy with the root .clang-tidy over the project's own sources
# (every file that build/default compiles, with its compile commands) and
# fails on any finding.
#   tidy.sh [files...]    default: every source file of the build
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build/default"
if [ ! -f "$build/compile_commands.json" ]; then
  cmake -S "$top" -B "$build" -G Ninja >/dev/null
fi

if [ $# -gt 0 ]; then
  files=("$@")
else
  mapfile -t files < <(sed -n 's/^ *"file": "\(.*\)",\{0,1\}$/\1/p' "$build/compile_commands.json" |
    grep "^$top/" | grep -v "^$top/build/" |
    grep -v "^$top/platform/com/tests/headers_private.cpp$" | sort -u)  # must not compile: its test says so
fi
[ ${#files[@]} -gt 0 ] || { echo "tidy: no source files in $build/compile_commands.json" >&2; exit 2; }

echo "tidy: ${#files[@]} files"
# The build's flags are GCC's: clang does not know some of its warnings, and
# its own compiler warnings are not the point here (g++ gives those).
# clang-tidy counts the warnings of system headers that it does not show.
printf '%s\0' "${files[@]}" |
  xargs -0 -n 4 -P "$(nproc)" clang-tidy -p "$build" --quiet \
    --extra-arg=-Wno-unknown-warning-option --extra-arg=-Wno-error 2>&1 |
  { grep -v -E '^[0-9]+ warnings? generated\.$' || true; }
echo "tidy: no findings"
