#!/usr/bin/env bash
# Checks that every C/C++ file of the tree (outside build/) is formatted as
# the root .clang-format says; fails and names the lines otherwise.  To fix a
# file: clang-format -i <file>.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
find . \( -path ./build -o -path ./.git \) -prune -o -type f \
  \( -name '*.cpp' -o -name '*.cc' -o -name '*.c' -o -name '*.h' -o -name '*.hpp' \) -print0 |
  xargs -0 clang-format --dry-run --Werror
