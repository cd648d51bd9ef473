#!/usr/bin/env bash
# Checks the systemd units as installed with `systemd-analyze verify`, without
# the machine's own units: the build is installed (prefix /usr/local, where
# the units' ExecStart= lines look for the programs) into a temporary root
# that also holds empty stand-ins of the targets every service depends on by
# default, and verify runs on that root. Fails when a unit of deploy/systemd
# is not installed, or when verify fails or prints anything (it reports
# unknown keys and unparsable values as warnings only).
#   verify_units.sh <build directory>
set -euo pipefail
if [ $# -ne 1 ]; then
  echo "usage: $0 <build directory>" >&2
  exit 2
fi
build=$1
units=$(cd "$(dirname "$0")/systemd" && pwd)
root=$(mktemp -d "${TMPDIR:-/tmp}/verify-units.XXXXXX")
trap 'rm -rf "$root"' EXIT

DESTDIR=$root cmake --install "$build" --prefix /usr/local >/dev/null
installed=$root/usr/local/lib/systemd/system
for unit in "$units"/*.service; do
  if [ ! -f "$installed/${unit##*/}" ]; then
    echo "${unit##*/} is not installed (deploy/CMakeLists.txt)"
    exit 1
  fi
done
mkdir -p "$root/lib/systemd/system"
for target in sysinit.target basic.target shutdown.target multi-user.target; do
  printf '[Unit]\nDescription=%s\n' "$target" >"$root/lib/systemd/system/$target"
done

status=0
output=$(cd "$installed" && systemd-analyze verify --man=no --root="$root" ./*.service 2>&1) || status=$?
if [ "$status" -ne 0 ] || [ -n "$output" ]; then
  echo "systemd-analyze verify (status $status):"
  echo "${output//$root/}"
  exit 1
fi
echo "verified: $(cd "$installed" && echo ./*.service)"
