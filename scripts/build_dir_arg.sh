# shellcheck shell=bash
# Sourced by the scripts whose one argument is a build directory
# (scripts/demo.sh, deploy/run_units.sh, deploy/verify_units.sh,
# deploy/install_keeps_config.sh): the checks of their command line.

# build_dir_arg <the script's arguments...>
# Ends the script with the usage and status 2 unless it was given one
# argument, a directory; sets build to that directory's absolute path.
build_dir_arg() {
  if [ $# -ne 1 ] || [ ! -d "$1" ]; then
    echo "usage: $0 <build directory>" >&2
    exit 2
  fi
  # shellcheck disable=SC2034 # for the script that sources this file
  build=$(cd "$1" && pwd)
}

# need_root <name> <what root is needed for>
# Ends the script with the reason and status 2 unless it runs as root.
need_root() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "$1: needs root ($2)" >&2
    exit 2
  fi
}
