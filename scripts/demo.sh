#!/usr/bin/env bash
# The supervised ECU on one machine, as the platform runs it:
#
#   scripts/demo.sh <build directory>
#
# Starts a private DLT daemon and its start signal, vantreld, the
# communication daemon, the update-manager and diagnostic-manager stand-ins,
# the provisioned key-value storage, tessary on the three VMs, brelvin,
# quorrel and halvane (each monitor under a supervising loop that restarts it
# as systemd's Restart=always would), shows their log lines as the DLT daemon
# received them, switches one monitor's debug lines on with dlt-control, and
# then breaks each service in turn: the monitor exits with status 0, the
# platform restarts it, the service is restored and the monitor reports alive
# again. Every step is checked against its evidence (exit lines, exit
# statuses, lines in the DLT view) and bounded by a time-out; the script ends
# with status 0 only when every step happened.
#
# Everything runs in namespaces of its own (needs root): a mount namespace
# with private /tmp, /var/run and /dev/shm (vantreld's fixed socket directory,
# lock file and start semaphores), a network namespace (the DLT daemon's TCP
# port) and a PID namespace, so that nothing of the run can outlive it, even
# when the script is killed. The run's files live in the private /tmp; set
# DEMO_KEEP=<directory> to have them copied there at the end.
set -uo pipefail
export LC_ALL=C

if [ "${1:-}" != --inside ]; then
  if [ $# -ne 1 ] || [ ! -d "$1" ]; then
    echo "usage: $0 <build directory>" >&2
    exit 2
  fi
  if [ "$(id -u)" -ne 0 ]; then
    echo "demo: needs root (mount, network, PID and UTS namespaces)" >&2
    exit 2
  fi
  build=$(cd "$1" && pwd)
  keep=${DEMO_KEEP:-}
  [ -z "$keep" ] || { mkdir -p "$keep" && keep=$(cd "$keep" && pwd); } || exit 2
  # unshare holds SIGTERM and SIGINT back while it waits for its child and
  # passes neither on, so this shell stays and passes them to the show's own
  # shell (the first process of the namespaces) once that shell has set its
  # trap for them. setpriv makes unshare, and with it the whole show, end
  # with this shell when it is killed. env gives the show's shell SIGINT and
  # SIGTERM at their default action: a shell started with a signal ignored (a
  # background job starts with SIGINT ignored) cannot trap it.
  running() { # <pid>: exists and has not ended
    local stat
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
    stat=${stat##*) }
    [ "${stat%% *}" != Z ]
  }
  traps_set() { # <pid>: the shell catches SIGTERM (14 is its bit in SigCgt)
    local caught
    caught=$(sed -n 's/^SigCgt:[[:space:]]*//p' "/proc/$1/status" 2>/dev/null)
    [ -n "$caught" ] && (((0x$caught >> 14) & 1))
  }
  namespaces=
  pending=
  pass_on() { # <signal>
    local show
    if [ -z "$namespaces" ]; then
      pending=$1
      return
    fi
    while running "$namespaces"; do
      show=$(pgrep -P "$namespaces")
      if [ -n "$show" ] && traps_set "$show"; then
        kill -s "$1" "$show" 2>/dev/null
        return
      fi
      sleep 0.05
    done
  }
  trap 'pass_on TERM' TERM
  trap 'pass_on INT' INT
  setpriv --pdeathsig KILL unshare --mount --net --pid --fork --kill-child --mount-proc --propagation private \
    env --default-signal=INT,TERM bash "$0" --inside "$build" "$keep" &
  namespaces=$!
  [ -z "$pending" ] || pass_on "$pending"
  # wait returns early for every trapped signal; the status is the show's.
  while running "$namespaces"; do
    wait "$namespaces"
  done
  wait "$namespaces"
  exit
fi

# First of all, so that a signal that comes at any time ends the show in
# order (the outer shell passes signals on only once this trap is set).
interrupted() { # <exit status>
  trap '' INT TERM
  echo
  echo "demo: interrupted"
  exit "$1"
}
trap 'interrupted 130' INT
trap 'interrupted 143' TERM

build=$2
keep=$3
# vantreld's configuration as deployed, read before the private mounts hide
# the checkout when it lies under /tmp.
vantrel_config=$(cat "$(dirname "$0")/../deploy/vantrel.json") || exit 2

# --- programs --------------------------------------------------------------

comrouterd=$build/platform/com/comrouterd
ucm_service=$build/platform/ucm/ucm_service
dm_service=$build/platform/dm/dm_service
kvs_provision=$build/platform/per/kvs-provision
dlt_start_signal=$build/platform/dlt_ext/dlt_start_signal
vantreld=$build/logrelay/vantreld
tessary=$build/linkcheck/tessary
brelvin=$build/servicechecks/brelvin
quorrel=$build/servicechecks/quorrel
halvane=$build/servicechecks/halvane
for program in "$comrouterd" "$ucm_service" "$dm_service" "$kvs_provision" "$dlt_start_signal" "$vantreld" \
  "$tessary" "$brelvin" "$quorrel" "$halvane"; do
  if [ ! -x "$program" ]; then
    echo "demo: $program is missing: build first (scripts/build.sh default)" >&2
    exit 2
  fi
done
for tool in dlt-daemon dlt-receive dlt-control stdbuf ip; do
  if ! command -v "$tool" >/dev/null; then
    echo "demo: $tool is missing: run scripts/setup.sh" >&2
    exit 2
  fi
done
setting() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
vms=("$(setting SUPERVISION_HOUSEKEEPING_HOST_NAME)" "$(setting SUPERVISION_ADAPTIVE_HOST_NAME)"
  "$(setting SUPERVISION_JAVA_HOST_NAME)")
reference=$(setting SUPERVISION_PERSISTENCY_REFERENCE_VALUE)

# Monitor settings of the show: <retry> <interval in ms>.
monitor_args=(2 500)
halvane_args=(1 500)
restart_seconds=1 # RestartSec= of the monitors' units

# --- private file system and network ---------------------------------------

# The build directory (and the one for DEMO_KEEP) stay reachable when they lie
# under a directory that is replaced below: each is bound back at its path
# through a descriptor opened before.
exec {build_fd}<"$build"
keep_fd=
[ -z "$keep" ] || exec {keep_fd}<"$keep"
mount -t tmpfs -o mode=1777 tmpfs /tmp &&
  mount -t tmpfs -o mode=0755 tmpfs /var/run &&
  mount -t tmpfs -o mode=1777 tmpfs /dev/shm &&
  ip link set lo up || {
  echo "demo: could not set up the private mounts and network" >&2
  exit 1
}
bind_back() { # <directory> <descriptor>
  case "$1/" in
    /tmp/* | /run/* | /var/run/* | /dev/shm/*)
      mkdir -p "$1" && mount -c --bind "/proc/$$/fd/$2" "$1" || {
        echo "demo: could not reach $1 in the private mounts" >&2
        exit 1
      }
      ;;
  esac
}
bind_back "$build" "$build_fd"
exec {build_fd}<&-
if [ -n "$keep" ]; then
  bind_back "$keep" "$keep_fd"
  exec {keep_fd}<&-
fi

work=/tmp/ecu
mkdir -p "$work/logs" "$work/units" "$work/dlt" "$work/per" "$work/com"
chmod 755 "$work/dlt"
view=$work/dlt-view.txt
platform_log=$work/platform.log
: >"$view"
: >"$platform_log"
export DLT_PIPE_DIR=$work/dlt
export ZN_COM_SOCKET=$work/com/comrouter.sock
export ARA_PER_DIR=$work/per
unset VANTREL_SOCKET ARA_LOG_LEVEL NOTIFY_SOCKET

# --- output and checks -----------------------------------------------------

now_ms() { local now=${EPOCHREALTIME/./}; echo $((now / 1000)); }
start_ms=$(now_ms)
clock() { local ms=$(($(now_ms) - start_ms)); printf '%2d.%d s' $((ms / 1000)) $((ms % 1000 / 100)); }

step_number=0
step() {
  step_number=$((step_number + 1))
  echo
  echo "=== [$(clock)] $step_number. $*"
}
note() { echo "  $*"; }
ok() { echo "  ok: $*"; }

# Lines of a file after the first <mark> lines.
since() { tail -n +$(($2 + 1)) "$1" 2>/dev/null; }
count() { if [ -f "$1" ]; then wc -l <"$1"; else echo 0; fi; }

# The DLT view as the show prints it: time, ECU, application, context, level, text.
dlt_lines() {
  sed -E 's/^[0-9/]+ ([0-9:]+\.[0-9]{3})[0-9]* +[0-9]+ +[0-9]+ +([^ ]+) +([^ ]+) +([^ ]+) +log +([^ ]+) +V +[0-9]+ +\[(.*)\]$/\1 \2 \3 \4 \5 \6/' |
    cut -c1-150 | sed 's/^/  dlt      | /'
}
# DLT records of one application after <mark> lines of the view, whose text holds <text>.
view_count() { # <mark> <app> <text>
  since "$view" "$1" | awk -v app="$2" -v text="$3" '$6 == app && $8 == "log" && index($0, text) { n++ } END { print n + 0 }'
}
view_has() { [ "$(view_count "$@")" -gt 0 ]; }
# Shows the records of one application after <mark> that match a pattern, each
# text once whatever its numbers (the three tessary instances log the same
# lines, retries differ in their count): the last <lines>, or the first with
# "head".
view_show() { # <mark> <app> <egrep pattern> <lines> [head]
  since "$view" "$1" | awk -v app="$2" '$6 == app && $8 == "log"' | grep -E -- "$3" |
    awk '{ text = $0; for (i = 0; i < 11; i++) sub(/^[^ ]+ +/, "", text); gsub(/[0-9]+/, "", text) } !seen[text]++' | "${5:-tail}" -n "$4" | dlt_lines
}
platform_show() { since "$platform_log" "$1" | grep -E -- "$2" | sed 's/^/  platform | /'; }

fail() {
  echo
  echo "DEMO FAILED in step $step_number: $*"
  echo "--- last lines of the DLT view:"
  tail -n 15 "$view" | dlt_lines
  echo "--- platform (supervisor):"
  tail -n 10 "$platform_log" | sed 's/^/  platform | /'
  for file in "$work"/logs/*.log; do
    [ -s "$file" ] || continue
    echo "--- ${file##*/}:"
    tail -n 5 "$file" | sed 's/^/  | /'
  done
  exit 1
}

# Waits up to <seconds> for a command to succeed; fails the show otherwise.
await() { # <seconds> <what> <command...>
  local seconds=$1 what=$2
  local limit=$(($(now_ms) + seconds * 1000))
  shift 2
  until "$@"; do
    [ "$(now_ms)" -lt "$limit" ] || fail "$what: not seen within $seconds s"
    sleep 0.1
  done
}
file_has() { grep -qF -- "$2" "$1" 2>/dev/null; }
file_has_since() { since "$1" "$2" | grep -qF -- "$3"; }

# --- the platform's restart: a supervising loop per monitor ----------------

# supervise <unit> <command...>: runs the command, and after it ends (whatever
# its status) starts it again after restart_seconds, as systemd does for a
# unit with Restart=always. Each run's output goes to logs/<unit>.<run>.log;
# the unit's current pid and run are in units/<unit>.pid and .run.
supervise() {
  local unit=$1 run=0 pid status
  shift
  while [ ! -e "$work/stopping" ]; do
    run=$((run + 1))
    "$@" >"$work/logs/$unit.$run.log" 2>&1 &
    pid=$!
    echo "$run" >"$work/units/$unit.run"
    echo "$pid" >"$work/units/$unit.pid"
    echo "$unit: started, pid $pid" >>"$platform_log"
    status=0
    wait "$pid" || status=$?
    echo "$unit: main process $pid exited, status=$status" >>"$platform_log"
    [ ! -e "$work/stopping" ] || break
    sleep "$restart_seconds"
    [ ! -e "$work/stopping" ] || break
    echo "$unit: scheduled restart (Restart=always)" >>"$platform_log"
  done
}
unit_pid() { cat "$work/units/$1.pid" 2>/dev/null; }
unit_run() { cat "$work/units/$1.run" 2>/dev/null; }
unit_log() { echo "$work/logs/$1.$(unit_run "$1").log"; }
supervisors=()
start_unit() { # <unit> <command...>
  supervise "$@" &
  supervisors+=("$!")
}

services=()
cleanup() {
  local status=$?
  trap - EXIT
  trap '' INT TERM
  touch "$work/stopping"
  local unit pid
  for unit in "$work"/units/*.pid; do
    [ -e "$unit" ] || continue
    pid=$(cat "$unit")
    kill -TERM "$pid" 2>/dev/null
  done
  for pid in "${supervisors[@]}"; do
    # Bounded: a monitor that does not stop within 5 s is killed with the namespace.
    timeout 5 tail --pid="$pid" -f /dev/null 2>/dev/null
  done
  for pid in "${services[@]}"; do
    kill -TERM "$pid" 2>/dev/null
  done
  if [ -n "$keep" ]; then
    cp -r "$work/." "$keep/" 2>/dev/null && echo "(the run's files are in $keep)"
  fi
  # This shell is the first process of the PID namespace: when it ends, the
  # kernel ends whatever is left.
  exit "$status"
}
trap cleanup EXIT

# The provisioning command, bounded like every step.
kvs() { timeout 10 "$kvs_provision" "$@"; }

# Sends a command to a stand-in service's FIFO and waits for its acknowledgement.
steer() { # <service> <fifo> <command> <acknowledgement>
  local log=$work/logs/$1.log mark
  mark=$(count "$log")
  timeout 5 bash -c 'echo "$1" >"$2"' _ "$3" "$2" || fail "could not write '$3' to $1"
  await 5 "$1 acknowledging '$3'" file_has_since "$log" "$mark" "$4"
  note "ctl      | echo $3 > ${2##*/}  ->  $4"
}

# --- the show --------------------------------------------------------------

echo "The supervised ECU on one machine (private mount, network and PID namespaces; files in $work)"

step "DLT: a private dlt-daemon, its start signal, vantreld"
cat >"$work/dlt.conf" <<EOF
SendContextRegistration = 1
ECUId = ECU1
SharedMemorySize = 100000
LoggingMode = 0
LoggingLevel = 6
TimeOutOnSend = 4
RingbufferMinSize = 500000
RingbufferMaxSize = 10000000
RingbufferStepSize = 500000
ControlSocketPath = $work/dlt/dlt-ctrl.sock
PersistanceStoragePath = $work/dlt
UDPConnectionSetup = 0
BindAddress = ::1
EOF
dlt-daemon -c "$work/dlt.conf" -t "$work/dlt" >"$work/logs/dlt-daemon.log" 2>&1 &
services+=("$!")
timeout 15 "$dlt_start_signal" -d "$work/dlt" -t 10 /dltsystemdaemonstarted /dltdaemonstarted \
  >"$work/logs/dlt_start_signal.log" 2>&1 || fail "dlt_start_signal: $(cat "$work/logs/dlt_start_signal.log")"
sed 's/^/  | /' "$work/logs/dlt_start_signal.log"
# The one view of all log lines as the DLT daemon received them.
stdbuf -oL dlt-receive -a ::1 >"$view" 2>"$work/logs/dlt-receive.log" &
services+=("$!")
await 10 "dlt-receive connected to the DLT daemon" file_has "$view" "Daemon launched"
echo "$vantrel_config" >"$work/vantrel.json"
vantreld_started=$(now_ms)
"$vantreld" -c "$work/vantrel.json" >"$work/logs/vantreld.log" 2>&1 &
services+=("$!")
await 10 "vantreld's readiness report (start-up handshake)" file_has "$work/logs/vantreld.log" "vantreld: ready"
[ -e /dev/shm/sem.vantreldaemonstarted ] || fail "vantreld did not post /vantreldaemonstarted"
[ -S /var/run/adaptive/ara_DLT/vantrel.sock ] || fail "no socket at /var/run/adaptive/ara_DLT/vantrel.sock"
sed 's/^/  | /' "$work/logs/vantreld.log"
ok "handshake passed in $(($(now_ms) - vantreld_started)) ms; vantreld serves /var/run/adaptive/ara_DLT/vantrel.sock, posted /vantreldaemonstarted"

step "Platform services: comrouterd, ucm_service, dm_service, the provisioned key-value storage"
start_comrouterd() {
  "$comrouterd" -s "$ZN_COM_SOCKET" >>"$work/logs/comrouterd.log" 2>&1 &
  comrouterd_pid=$!
  services+=("$comrouterd_pid")
}
start_comrouterd
await 10 "comrouterd ready" file_has "$work/logs/comrouterd.log" "comrouterd ready"
"$ucm_service" -c "$work/ucm.fifo" nav:1.2.0 maps:3.1 >"$work/logs/ucm_service.log" 2>&1 &
services+=("$!")
"$dm_service" -c "$work/dm.fifo" 1 >"$work/logs/dm_service.log" 2>&1 &
services+=("$!")
await 10 "ucm_service ready" file_has "$work/logs/ucm_service.log" "ucm_service: ready"
await 10 "dm_service ready" file_has "$work/logs/dm_service.log" "dm_service: ready"
kvs default >"$work/logs/kvs-provision.log" 2>&1 || fail "kvs-provision default: $(cat "$work/logs/kvs-provision.log")"
stored=$(kvs get Key_Value_Solvane solvane-key-value 2>&1)
[ "$stored" = "$reference" ] || fail "the provisioned value is '$stored', not $reference"
sed 's/^/  | /' "$work/logs/comrouterd.log" "$work/logs/ucm_service.log" "$work/logs/dm_service.log"
note "| kvs-provision default -> Key_Value_Solvane solvane-key-value = $stored (uint32) in $ARA_PER_DIR"

step "Monitors, each restarted by the platform when it ends: tessary on the three VMs, brelvin, quorrel, halvane"
mark=$(count "$view")
tessary_units=()
for vm in "${vms[@]}"; do
  # Each VM is a UTS namespace of its own, with its VM's host name.
  start_unit "tessary@$vm" unshare --uts sh -c 'hostname "$1" && exec "$2" "$3" "$4"' sh "$vm" "$tessary" "${monitor_args[@]}"
  tessary_units+=("tessary@$vm")
done
start_unit brelvin "$brelvin" "${monitor_args[@]}"
start_unit quorrel "$quorrel" "${monitor_args[@]}"
start_unit halvane "$halvane" "${halvane_args[@]}"
declare -A app_of=([brelvin]=BRVN [quorrel]=QRRL [halvane]=HLVN)
declare -A container_of=([brelvin]=ucm-container [quorrel]=dm-daemon-container [halvane]=pm-container)
for unit in "${tessary_units[@]}"; do
  app_of[$unit]=TSRY
  container_of[$unit]=com-daemon-1-container
done
all_units=("${tessary_units[@]}" brelvin quorrel halvane)

# Healthy: the unit's current run has a successful check, and its
# application's checks arrive in the DLT view.
healthy() { # <unit> <view mark>
  file_has "$(unit_log "$1")" "API Check succeeded for ${container_of[$1]}" &&
    view_has "$2" "${app_of[$1]}" "API Check succeeded for ${container_of[$1]}"
}
for unit in "${all_units[@]}"; do
  await 20 "$unit healthy" healthy "$unit" "$mark"
done
platform_show 0 'started'
for app in TSRY BRVN QRRL HLVN; do
  view_show "$mark" "$app" 'Started monitoring|connected to|API Check succeeded|alive: true' 2
done
for unit in "${tessary_units[@]}"; do
  note "$(printf '%-19s| subscribed to: %s' "$unit" \
    "$(sed -n 's/.*Subscribe Event with instance id //p' "$(unit_log "$unit")" | paste -sd ' ')")"
done
ok "every monitor is alive and logs into DLT through vantreld under its application id (TSRY, BRVN, QRRL, HLVN)"

step "A level change from DLT: dlt-control switches brelvin's debug lines on"
view_has 0 BRVN "Cluster name:" && fail "brelvin logged debug lines before the level change"
mark=$(count "$view")
timeout 10 dlt-control -t 200 -l 5 -a BRVN -c DFLT ::1 >"$work/logs/dlt-control.log" 2>&1 ||
  fail "dlt-control failed: $(cat "$work/logs/dlt-control.log")"
note "ctl      | dlt-control -l 5 -a BRVN -c DFLT ::1"
await 10 "brelvin's debug lines in the DLT view" view_has "$mark" BRVN "Cluster name: nav"
await 5 "brelvin's debug lines on its standard error" file_has "$(unit_log brelvin)" "BRVN debug Cluster name"
since "$view" "$mark" | awk '$6 == "BRVN" && $9 == "debug"' | head -n 2 | dlt_lines
ok "brelvin's debug lines arrive in DLT (and on its standard error) from the next check on"

# One fault: inject, see the exit line and status 0 of each watching unit,
# restore the service, see the restart and the monitor alive again.
fault() { # <inject function> <restore function> <units...>
  local inject=$1 restore=$2 unit
  shift 2
  local units=("$@") app=${app_of[$1]} container=${container_of[$1]}
  declare -A pid_before run_before
  for unit in "${units[@]}"; do
    pid_before[$unit]=$(unit_pid "$unit")
    run_before[$unit]=$(unit_run "$unit")
  done
  local fault_mark platform_mark injected
  fault_mark=$(count "$view")
  platform_mark=$(count "$platform_log")
  fault_platform_mark=$platform_mark
  injected=$(now_ms)
  "$inject"
  for unit in "${units[@]}"; do
    await 20 "$unit exiting after the fault" \
      file_has_since "$platform_log" "$platform_mark" "$unit: main process ${pid_before[$unit]} exited"
  done
  local detected=$(($(now_ms) - injected))
  for unit in "${units[@]}"; do
    file_has_since "$platform_log" "$platform_mark" "$unit: main process ${pid_before[$unit]} exited, status=0" ||
      fail "$unit ended with another status: $(since "$platform_log" "$platform_mark" | grep -F "$unit: main process")"
    file_has "$work/logs/$unit.${run_before[$unit]}.log" "Process $container: exit." ||
      fail "$unit ended without \"Process $container: exit.\""
  done
  await 5 "\"Process $container: exit.\" in the DLT view (${#units[@]} times)" \
    test_count_at_least "${#units[@]}" "$fault_mark" "$app" "Process $container: exit."
  view_show "$fault_mark" "$app" 'failed|not available|exception|Transport|not equal|COM: |Did not receive|exit\.' 4
  platform_show "$platform_mark" 'exited'
  local restore_mark
  restore_mark=$(count "$view")
  note "--- the service is restored:"
  "$restore"
  for unit in "${units[@]}"; do
    await 20 "$unit restarted by the platform" restarted "$unit" "${pid_before[$unit]}"
  done
  for unit in "${units[@]}"; do
    await 20 "$unit alive again" healthy "$unit" "$restore_mark"
  done
  platform_show "$platform_mark" 'scheduled restart|started'
  view_show "$restore_mark" "$app" 'Start monitoring|connected to|API Check succeeded|alive: true' 3 head
  ok "${units[*]}: exit line and status 0 ${detected} ms after the fault, restarted, alive again"
}
test_count_at_least() { [ "$(view_count "$2" "$3" "$4")" -ge "$1" ]; }
restarted() { local pid; pid=$(unit_pid "$1"); [ -n "$pid" ] && [ "$pid" != "$2" ]; }

step "Fault 1: the update manager stops answering"
ucm_silent() { steer ucm_service "$work/ucm.fifo" silent "ucm_service: silent"; }
ucm_answer() { steer ucm_service "$work/ucm.fifo" answer "ucm_service: answering"; }
fault ucm_silent ucm_answer brelvin

step "Fault 2: the diagnostic manager stops offering"
dm_stop() { steer dm_service "$work/dm.fifo" stop-offer "dm_service: offer stopped"; }
dm_offer() { steer dm_service "$work/dm.fifo" offer "dm_service: offered"; }
fault dm_stop dm_offer quorrel

step "Fault 3: the stored value changes"
kvs_change() {
  kvs set Key_Value_Solvane solvane-key-value uint32 4711 >/dev/null || fail "kvs-provision set failed"
  note "ctl      | kvs-provision set Key_Value_Solvane solvane-key-value uint32 4711"
}
kvs_restore() {
  kvs default >/dev/null || fail "kvs-provision default failed"
  note "ctl      | kvs-provision default  ->  $(kvs get Key_Value_Solvane solvane-key-value)"
}
fault kvs_change kvs_restore halvane

step "Fault 4: the communication daemon is killed"
router_kill() {
  { kill -KILL "$comrouterd_pid" && wait "$comrouterd_pid"; } 2>/dev/null
  note "ctl      | kill -KILL comrouterd (pid $comrouterd_pid)"
}
router_restart() {
  local mark
  mark=$(count "$work/logs/comrouterd.log")
  start_comrouterd
  await 10 "comrouterd ready again" file_has_since "$work/logs/comrouterd.log" "$mark" "comrouterd ready"
  note "ctl      | comrouterd restarted (pid $comrouterd_pid)"
}
fault router_kill router_restart "${tessary_units[@]}"

step "Every monitor healthy at the end"
mark=$(count "$view")
for unit in "${all_units[@]}"; do
  await 20 "$unit healthy" healthy "$unit" "$mark"
done
if since "$platform_log" "$fault_platform_mark" | grep -qE '^(brelvin|quorrel): main process'; then
  note "brelvin and quorrel reach their services through comrouterd too; since it was killed:"
  platform_show "$fault_platform_mark" '^(brelvin|quorrel):'
fi
restarts=$(grep -c 'scheduled restart' "$platform_log")
for unit in "${all_units[@]}"; do
  note "$(printf '%-20s run %s, pid %s, healthy' "$unit" "$(unit_run "$unit")" "$(unit_pid "$unit")")"
done
echo
echo "DEMO PASSED in $(clock): every step happened ($restarts restarts by the platform; $(count "$view") lines in the DLT view)"
