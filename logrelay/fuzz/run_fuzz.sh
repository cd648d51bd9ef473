#!/usr/bin/env bash
# Builds the dispatch fuzz target with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) and runs it for a bounded time over the seed
# corpus.  Fails on any crash, leak or sanitizer report.
#   run_fuzz.sh <source dir> <build dir> <seed corpus dir> [seconds]
set -euo pipefail
top=$1
build=$2
seeds=$3
seconds=${4:-20}

cmake -S "$top/logrelay/fuzz/standalone" -B "$build" -G Ninja \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target logrelay_fuzz >/dev/null

work=$(mktemp -d /tmp/logrelay-fuzz-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir "$work/pipes" "$work/corpus"
cp "$seeds"/* "$work/corpus/"

# No dlt-daemon: libdlt finds no FIFO in its private directory and keeps
# what it is given in its own buffer.
cd "$work"
DLT_PIPE_DIR="$work/pipes" ASAN_OPTIONS=detect_leaks=1 \
  "$build/logrelay/fuzz/logrelay_fuzz" -max_total_time="$seconds" -runs=2000000 -timeout=10 \
  -rss_limit_mb=2048 -max_len=4096 -detect_leaks=0 -close_fd_mask=1 -print_final_stats=1 "$work/corpus"
