#!/usr/bin/env bash
# Checks the systemd units as shipped with `systemd-analyze verify`, without
# the machine's own units: in a temporary root that holds the units, the given
# programs under /usr/local/bin (where the units' ExecStart= lines look for
# them) and empty stand-ins of the targets that every service depends on by
# default. Fails when verify fails or prints anything (it reports unknown
# keys and unparsable values as warnings only).
#   verify_units.sh <units directory> <program>...
set -euo pipefail
if [ $# -lt 2 ]; then
  echo "usage: $0 <units directory> <program>..." >&2
  exit 2
fi
units=$1
shift
root=$(mktemp -d "${TMPDIR:-/tmp}/verify-units.XXXXXX")
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/etc/systemd/system" "$root/lib/systemd/system" "$root/usr/local/bin"
cp "$units"/*.service "$root/etc/systemd/system/"
cp "$@" "$root/usr/local/bin/"
for target in sysinit.target basic.target shutdown.target multi-user.target; do
  printf '[Unit]\nDescription=%s\n' "$target" >"$root/lib/systemd/system/$target"
done

status=0
output=$(cd "$root/etc/systemd/system" && systemd-analyze verify --man=no --root="$root" ./*.service 2>&1) || status=$?
if [ "$status" -ne 0 ] || [ -n "$output" ]; then
  echo "systemd-analyze verify (status $status):"
  echo "${output//$root/}"
  exit 1
fi
echo "verified: $(cd "$units" && echo *.service)"
