#!/usr/bin/env bash
# Sets up the machine, builds the system and runs a short demonstration of it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
"$top/scripts/build.sh" default
