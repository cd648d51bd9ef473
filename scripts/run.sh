#!/usr/bin/env bash
# Sets up the machine, builds the system and shows the supervised ECU at work
# (scripts/demo.sh: every program together, one fault per service, the
# platform's restarts). Needs root for the namespaces the show runs in.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
"$top/scripts/build.sh" default
exec "$top/scripts/demo.sh" "$top/build/default"
