#!/usr/bin/env bash
# Runs the installed units' programs together as their units start them, but
# without systemd (this machine has none as process 1): each with the user,
# primary group and supplementary groups of its unit (the ids that
# systemd-sysusers gives the installed sysusers.d file), its
# RuntimeDirectory=/StateDirectory= made and owned as systemd makes them, its
# Environment=, UMask= and its ExecStartPre=/ExecStart= commands; the DLT
# daemon as the dlt-daemon package's user with the group of our drop-in.
# Checks that the identities and modes fit together: the start signal and
# vantreld reach the DLT daemon's FIFO, comrouterd serves the stand-ins and
# the monitors and turns none of them away, kvs-provision writes the storage
# that halvane reads, and every monitor's successful checks arrive in DLT
# through vantreld. The sandbox settings are not emulated.
#
# Runs in namespaces of its own (needs root): private /tmp, /run, /dev/shm
# and /var/lib, the installed /usr/local/bin and /etc/vantrel.json in place,
# a private network and PID namespace.
#   run_units.sh <build directory>
set -uo pipefail
export LC_ALL=C
# shellcheck source=scripts/build_dir_arg.sh
. "$(dirname "$0")/../scripts/build_dir_arg.sh"

if [ "${1:-}" != --inside ]; then
  build_dir_arg "$@"
  need_root run_units "namespaces, other users"
  # The installed root lies in the build directory, which the private mounts
  # leave in place, and is open to the units' users.
  root=$(mktemp -d "$build/deploy/run-units.XXXXXX") || exit 2
  trap 'rm -rf "$root"' EXIT
  chmod 755 "$root"
  DESTDIR=$root cmake --install "$build" --prefix /usr/local >/dev/null || exit 1
  unshare --mount --net --pid --fork --kill-child --mount-proc --propagation private \
    bash "$0" --inside "$root"
  exit
fi

root=$2
units=$root/usr/local/lib/systemd/system
# The DLT daemon's settings that the tests' daemons use too, read before the
# private mounts hide the checkout when it lies under /tmp.
dlt_settings=$(cat "$(dirname "$0")/../tests/support/dlt-daemon.conf") || exit 1
fail() {
  echo "FAILED: $*"
  for log in "$logs"/*.log; do
    echo "--- ${log##*/}"
    tail -n 15 "$log"
  done
  exit 1
}
now_ms() { local now=${EPOCHREALTIME/./}; echo $((now / 1000)); }
await() { # <seconds> <what> <command...>
  local seconds=$1 what=$2
  local limit=$(($(now_ms) + seconds * 1000))
  shift 2
  until "$@"; do
    [ "$(now_ms)" -lt "$limit" ] || fail "$what: not seen within $seconds s"
    sleep 0.1
  done
  echo "ok: $what"
}
file_has() { grep -qF -- "$2" "$1" 2>/dev/null; }

# The installed root is reached through /run from here on: the build
# directory may lie under /tmp, which the private /tmp hides.
mount -t tmpfs -o mode=0755 tmpfs /run &&
  mkdir /run/installed && mount --bind "$root" /run/installed || {
  echo "run_units: could not set up the private mounts and network" >&2
  exit 1
}
root=/run/installed
units=$root/usr/local/lib/systemd/system
mount -t tmpfs -o mode=1777 tmpfs /tmp &&
  mount -t tmpfs -o mode=1777 tmpfs /dev/shm &&
  mount -t tmpfs -o mode=0755 tmpfs /var/lib &&
  mount --bind "$root/usr/local/bin" /usr/local/bin &&
  mount -t overlay overlay -o "lowerdir=$root/etc:/etc" /etc &&
  ip link set lo up || {
  echo "run_units: could not set up the private mounts and network" >&2
  exit 1
}
logs=/run/run-units-logs
mkdir -p "$logs" /run/etc
# The users and groups as the install step creates them, beside the
# machine's own, and known by name in this namespace alone (comrouterd's
# provider policy names users).
cp /etc/passwd /etc/group /run/etc/
cp "$root/usr/local/lib/sysusers.d/supervision.conf" /run/etc/
systemd-sysusers --root=/run /run/etc/supervision.conf >/dev/null 2>&1 ||
  fail "systemd-sysusers could not create the users"
mount --bind /run/etc/passwd /etc/passwd && mount --bind /run/etc/group /etc/group ||
  fail "could not make the users known"
uid_of() { awk -F: -v u="$1" '$1 == u { print $3 }' /run/etc/passwd; }
gid_of() { awk -F: -v g="$1" '$1 == g { print $3 }' /run/etc/group; }
unit_values() { sed -n "s/^$2=//p" "$units/$1"; }
unit_value() { unit_values "$1" "$2" | tail -n 1; }

# Sets up what systemd sets up for the unit and runs its command(s) as its
# user, in the background; the output goes to $logs/<name>.log. An extra
# wrapper (e.g. a UTS namespace) may be given before the command.
start_unit() { # <unit> <log name> [wrapper...]
  local unit=$1 name=$2
  shift 2
  local user group uid gid supplementary="" member id directory mode env=() command
  user=$(unit_value "$unit" User)
  group=$(unit_value "$unit" Group)
  [ -n "$user" ] && [ "$user" != root ] || fail "$unit runs as root (no User=)"
  uid=$(uid_of "$user")
  gid=$(gid_of "${group:-$user}")
  [ -n "$uid" ] && [ -n "$gid" ] || fail "$unit: no user $user or group $group"
  for member in $(unit_value "$unit" SupplementaryGroups); do
    id=$(gid_of "$member")
    [ -n "$id" ] || fail "$unit: no group $member"
    supplementary+=${supplementary:+,}$id
  done
  for directory in $(unit_value "$unit" RuntimeDirectory); do
    mode=$(unit_value "$unit" RuntimeDirectoryMode)
    install -d -m 0755 "/run/$(dirname "$directory")"
    install -d -o "$uid" -g "$gid" -m "${mode:-0755}" "/run/$directory"
  done
  for directory in $(unit_value "$unit" StateDirectory); do
    mode=$(unit_value "$unit" StateDirectoryMode)
    install -d -m 0755 "/var/lib/$(dirname "$directory")"
    install -d -o "$uid" -g "$gid" -m "${mode:-0755}" "/var/lib/$directory"
  done
  while read -r line; do
    [ -n "$line" ] && env+=("$line")
  done < <(unit_values "$unit" Environment)
  local identity=(setpriv --reuid="$uid" --regid="$gid" --no-new-privs)
  if [ -n "$supplementary" ]; then
    identity+=(--groups="$supplementary")
  else
    identity+=(--clear-groups)
  fi
  (
    mode=$(unit_value "$unit" UMask)
    cd / && umask "${mode:-0022}" || exit 1
    while read -r command; do
      [ -n "$command" ] || continue
      # shellcheck disable=SC2086 # the unit's command line, split as systemd splits it
      "$@" "${identity[@]}" env "${env[@]}" ${command#[-+!@:]} || exit 1
    done < <(unit_values "$unit" ExecStartPre)
    # shellcheck disable=SC2046 # split as above
    exec "$@" "${identity[@]}" env "${env[@]}" $(unit_value "$unit" ExecStart)
  ) >"$logs/$name.log" 2>&1 &
}

echo "The installed units' programs as their users (private namespaces)"

# The DLT daemon as its package's unit runs it (its user), with our drop-in's group.
dlt_user=$(sed -n 's/^User=//p' /lib/systemd/system/dlt-daemon.service 2>/dev/null | tail -n 1)
dlt_group=$(sed -n 's/^Group=//p' "$units/dlt-daemon.service.d/vantreld.conf" | tail -n 1)
dlt_uid=$(id -u "${dlt_user:-nobody}") || fail "no user ${dlt_user:-nobody} for the DLT daemon"
dlt_gid=$(gid_of "$dlt_group")
[ -n "$dlt_gid" ] || fail "no group '$dlt_group' of the DLT daemon's drop-in"
printf '%s\nControlSocketPath = /tmp/dlt-ctrl.sock\nBindAddress = ::1\n' "$dlt_settings" >/run/dlt.conf
(cd / && exec setpriv --reuid="$dlt_uid" --regid="$dlt_gid" --clear-groups dlt-daemon -c /run/dlt.conf) \
  >"$logs/dlt-daemon.log" 2>&1 &
start_unit vantreld.service vantreld
await 90 "vantreld (user vantreld) passed its handshake through the DLT daemon's FIFO" \
  file_has "$logs/vantreld.log" "vantreld: ready"
stdbuf -oL dlt-receive -a ::1 >"$logs/dlt-view.log" 2>/dev/null &
await 20 "dlt-receive connected to the DLT daemon" file_has "$logs/dlt-view.log" "Daemon launched"
start_unit comrouterd.service comrouterd
await 20 "comrouterd (user comrouterd) ready" file_has "$logs/comrouterd.log" "comrouterd: ready"
start_unit ucm_service.service ucm_service
start_unit dm_service.service dm_service
start_unit kvs-provision.service kvs-provision
await 20 "ucm_service ready" file_has "$logs/ucm_service.log" "ucm_service: ready"
await 20 "dm_service ready" file_has "$logs/dm_service.log" "dm_service: ready"
await 20 "kvs-provision wrote the storage" test -s /var/lib/adaptive/per/Key_Value_Solvane.json

start_unit tessary.service tessary unshare --uts sh -c 'hostname hk-vm && exec "$@"' sh
start_unit brelvin.service brelvin
start_unit quorrel.service quorrel
start_unit halvane.service halvane
declare -A container=([tessary]=com-daemon-1-container [brelvin]=ucm-container [quorrel]=dm-daemon-container
  [halvane]=pm-container)
declare -A app=([tessary]=TSRY [brelvin]=BRVN [quorrel]=QRRL [halvane]=HLVN)
in_view() { grep -F -- "$1" "$logs/dlt-view.log" 2>/dev/null | grep -qF -- "$2"; }
for monitor in tessary brelvin quorrel halvane; do
  await 30 "$monitor's checks succeed, and reach DLT through vantreld under ${app[$monitor]}" \
    in_view " ${app[$monitor]} " "API Check succeeded for ${container[$monitor]}"
done
if grep -F -e "not allowed" -e "refused" -e "unknown user" "$logs/comrouterd.log"; then
  fail "comrouterd turned a process or an offer away"
fi
echo "every unit's program works as its user"
