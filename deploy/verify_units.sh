#!/usr/bin/env bash
# Checks the systemd units as `cmake --install` installs them, under two
# prefixes (/usr/local and /opt/supervision) and without the machine's own
# units: the build is installed into a temporary root (DESTDIR) that also
# holds empty stand-ins of the targets every service depends on by default
# and of the DLT daemon's unit (for its drop-in), and then, on that root:
#
# - every unit of deploy/systemd is installed, its programs named under the
#   prefix (systemd-analyze verify fails on a command that is not there),
#   and none but vantreld's own is ordered after the log relay or the DLT
#   daemon (remote logging connects whenever vantreld comes);
# - systemd-analyze verify prints nothing and succeeds;
# - the users: systemd-sysusers creates those of the installed sysusers.d
#   file, and every unit runs as one of them, in the group it names as its
#   primary group, with supplementary groups that exist;
# - the exposure of every unit (systemd-analyze security --offline) is at
#   most its figure in the table below, which README's deployment section
#   gives too.
#   verify_units.sh <build directory>
set -euo pipefail
# shellcheck source=scripts/build_dir_arg.sh
. "$(dirname "$0")/../scripts/build_dir_arg.sh"
build_dir_arg "$@"
templates=$(cd "$(dirname "$0")/systemd" && pwd)

# The most exposure each unit may have: the monitors and stand-ins at most
# 2.0, the daemons at most 4.0 ("OK"), and no unit above what it has now.
declare -A max_exposure=(
  [comrouterd.service]=0.4
  [vantreld.service]=0.6
  [kvs-provision.service]=0.4
  [ucm_service.service]=0.4
  [dm_service.service]=0.4
  [tessary.service]=0.4
  [brelvin.service]=0.4
  [quorrel.service]=0.4
  [halvane.service]=0.4
)

setting() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
under_prefix() { # <prefix> <directory setting>: the directory as installed
  case $2 in
    /*) echo "$2" ;;
    *) echo "$1/$2" ;;
  esac
}
unit_value() { sed -n "s/^$2=//p" "$1" | tail -n 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/verify-units.XXXXXX")
trap 'rm -rf "$work"' EXIT

failed=0
fail() {
  echo "$prefix: $*"
  failed=1
}

check_prefix() {
  local root unit_dir sysusers_file template unit name output status exposure user group gid member
  root=$work/${prefix//\//_}
  mkdir "$root"
  DESTDIR=$root cmake --install "$build" --prefix "$prefix" >/dev/null
  unit_dir=$(under_prefix "$prefix" "$(setting SUPERVISION_SYSTEMD_UNIT_DIR)")
  sysusers_file=$(under_prefix "$prefix" "$(setting SUPERVISION_SYSUSERS_DIR)")/supervision.conf

  local units=()
  for template in "$templates"/*.service.in; do
    name=${template##*/}
    name=${name%.in}
    unit=$root$unit_dir/$name
    if [ ! -f "$unit" ]; then
      fail "$name is not installed (deploy/CMakeLists.txt)"
      continue
    fi
    units+=("$name")
    if grep -q '@[a-z]*@' "$unit"; then
      fail "$name: a template variable is left: $(grep '@[a-z]*@' "$unit")"
    fi
    if grep -E '^Exec[A-Za-z]*=' "$unit" | grep -v "=[-+!@:]*$prefix/bin/" >/dev/null; then
      fail "$name: a command outside $prefix/bin: $(grep -E '^Exec[A-Za-z]*=' "$unit" | grep -v "$prefix/bin/")"
    fi
    if [ "$name" != vantreld.service ] && grep -E '^After=.*\b(vantreld|dlt-daemon)\.service' "$unit" >/dev/null; then
      fail "$name: waits for the log relay, which may wait 60 s for a DLT daemon that never comes"
    fi
  done
  if [ ! -f "$root$unit_dir/dlt-daemon.service.d/vantreld.conf" ]; then
    fail "the DLT daemon's drop-in is not installed"
  fi

  mkdir -p "$root/lib/systemd/system"
  for target in sysinit.target basic.target shutdown.target multi-user.target; do
    printf '[Unit]\nDescription=%s\n' "$target" >"$root/lib/systemd/system/$target"
  done
  printf '[Unit]\nDescription=DLT daemon\n[Service]\nExecStart=%s/bin/vantreld\n' "$prefix" \
    >"$root/lib/systemd/system/dlt-daemon.service"

  # The unit directory joins the search path (on the root) whether systemd
  # reads it by default or not.
  export SYSTEMD_UNIT_PATH=$unit_dir:
  status=0
  output=$(systemd-analyze verify --man=no --root="$root" "${units[@]}" dlt-daemon.service 2>&1) || status=$?
  if [ "$status" -ne 0 ] || [ -n "$output" ]; then
    fail "systemd-analyze verify (status $status):"
    echo "${output//$root/}"
  fi

  if [ ! -f "$root$sysusers_file" ]; then
    fail "${sysusers_file} is not installed"
  elif ! output=$(systemd-sysusers --root="$root" "$root$sysusers_file" 2>&1); then
    fail "systemd-sysusers: ${output//$root/}"
  fi
  touch "$root/etc/passwd" "$root/etc/group"
  group_id() { awk -F: -v g="$1" '$1 == g { print $3 }' "$root/etc/group"; }
  for name in "${units[@]}" dlt-daemon.service.d/vantreld.conf; do
    unit=$root$unit_dir/$name
    user=$(unit_value "$unit" User)
    group=$(unit_value "$unit" Group)
    if [ "$name" != dlt-daemon.service.d/vantreld.conf ]; then
      gid=$(awk -F: -v u="$user" '$1 == u { print $4 }' "$root/etc/passwd")
      if [ -z "$user" ] || [ "$user" = root ] || [ -z "$gid" ]; then
        fail "$name: User=$user is not a user of $sysusers_file"
      elif [ -z "$group" ] || [ "$(group_id "$group")" != "$gid" ]; then
        fail "$name: Group=$group is not the primary group of $user"
      fi
    elif [ -z "$(group_id "$group")" ]; then
      fail "$name: Group=$group is not a group of $sysusers_file"
    fi
    for member in $(unit_value "$unit" SupplementaryGroups); do
      [ -n "$(group_id "$member")" ] || fail "$name: SupplementaryGroups=$member is not a group of $sysusers_file"
    done
  done

  for name in "${units[@]}"; do
    output=$(systemd-analyze security --offline=yes --root="$root" "$name" 2>&1) || true
    exposure=$(sed -n 's/^→ Overall exposure level for [^:]*: \([0-9.]*\) .*/\1/p' <<<"$output")
    if [ -z "$exposure" ]; then
      fail "$name: no exposure from systemd-analyze security:"
      echo "${output//$root/}" | tail -n 5
    elif [ -z "${max_exposure[$name]:-}" ]; then
      fail "$name: no bound for its exposure ($exposure) in $0"
    elif awk -v e="$exposure" -v m="${max_exposure[$name]}" 'BEGIN { exit !(e > m) }'; then
      fail "$name: exposure $exposure, more than ${max_exposure[$name]}"
    else
      echo "$prefix: $name: exposure $exposure (at most ${max_exposure[$name]})"
    fi
  done
}

for prefix in /usr/local /opt/supervision; do
  check_prefix
done
if [ "$failed" -ne 0 ]; then
  exit 1
fi
echo "verified under /usr/local and /opt/supervision"
