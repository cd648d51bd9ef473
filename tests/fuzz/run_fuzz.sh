#!/usr/bin/env bash
# Builds one libFuzzer target of the tree with clang (libFuzzer,
# AddressSanitizer, UndefinedBehaviorSanitizer: the build of standalone/) and
# runs it for a bounded time over a copy of its seeds.  Fails on any crash,
# leak, sanitizer report, failed check of the target or time-out.
#   run_fuzz.sh <build dir> <target> <seed corpus dir> [seconds]
# The programs land in <build dir>/bin.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(realpath -m "$1")
target=$2
seeds=$(realpath "$3")
seconds=${4:-20}

cmake -S "$here/standalone" -B "$build" -G Ninja \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target "$target" >/dev/null

work=$(mktemp -d "/tmp/$target-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/pipes" "$work/corpus"
cp "$seeds"/* "$work/corpus/"

# Findings are written to the current directory.  A target that runs libdlt
# (the log relay's) has no dlt-daemon: libdlt finds no FIFO in a private
# directory and keeps what it is given in its own buffer.
cd "$work"
DLT_PIPE_DIR="$work/pipes" ASAN_OPTIONS=detect_leaks=1 \
  "$build/bin/$target" -max_total_time="$seconds" -runs=2000000 -timeout=10 \
  -rss_limit_mb=2048 -max_len=4096 -detect_leaks=0 -close_fd_mask=1 -print_final_stats=1 "$work/corpus"
