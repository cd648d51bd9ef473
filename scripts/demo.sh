#!/usr/bin/env bash
# The supervised ECU on one machine, as the platform runs it:
#
#   scripts/demo.sh <build directory>
#
# Runs the show's program (tests/ecu/demo of the build) in namespaces of its
# own. The program starts a private DLT daemon and its start signal,
# vantreld, the communication daemon, the update-manager and
# diagnostic-manager stand-ins, the provisioned key-value storage, tessary on
# the three VMs, brelvin, quorrel and halvane (each monitor under a
# supervising loop that restarts it as systemd's Restart=always would), shows
# their log lines as the DLT daemon received them, switches one monitor's
# debug lines on with dlt-control, and then breaks each service in turn: the
# monitor exits with status 0, the platform restarts it, the service is
# restored and the monitor reports alive again. Every step is checked against
# its evidence (exit lines, exit statuses, lines in the DLT view) and bounded
# by a time-out; the show ends with status 0 only when every step happened.
#
# Everything runs in namespaces of its own (needs root): a mount namespace
# with private /tmp, /var/run and /dev/shm (vantreld's fixed socket directory,
# lock file and start semaphores), a network namespace (the DLT daemon's TCP
# port) and a PID namespace, so that nothing of the run can outlive it, even
# when the script is killed. The run's files live in the private /tmp/ecu;
# set DEMO_KEEP=<directory> to have them copied there at the end.
set -uo pipefail
export LC_ALL=C
# shellcheck source=scripts/build_dir_arg.sh
. "$(dirname "$0")/build_dir_arg.sh"

if [ "${1:-}" != --inside ]; then
  build_dir_arg "$@"
  need_root demo "mount, network, PID and UTS namespaces"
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

# --- the show's program, and the tools it runs ------------------------------

demo=$build/tests/ecu/demo
if [ ! -x "$demo" ]; then
  echo "demo: $demo is missing: build first (scripts/build.sh default)" >&2
  exit 2
fi
for tool in dlt-daemon dlt-receive dlt-control ip; do
  if ! command -v "$tool" >/dev/null; then
    echo "demo: $tool is missing: run scripts/setup.sh" >&2
    exit 2
  fi
done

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
mkdir -p "$work" && echo "$vantrel_config" >"$work/vantrel.json" || exit 1
unset VANTREL_SOCKET ARA_LOG_LEVEL NOTIFY_SOCKET DLT_PIPE_DIR ZN_COM_SOCKET ARA_PER_DIR

# --- the show --------------------------------------------------------------

# The program ends the show in order on SIGINT and SIGTERM ("demo:
# interrupted", status 130 or 143); this shell passes on a signal it gets.
# Started in the background, the program comes with SIGINT ignored and
# catches it itself.
show=
ended() { # <signal>
  if [ -z "$show" ]; then
    interrupted $((128 + $(kill -l "$1")))
  fi
  kill -s "$1" "$show" 2>/dev/null
}
trap 'ended INT' INT
trap 'ended TERM' TERM
"$demo" "$work" &
show=$!
# wait returns early for every trapped signal; the status is the show's.
while kill -0 "$show" 2>/dev/null; do
  wait "$show"
done
wait "$show"
status=$?
trap '' INT TERM
if [ -n "$keep" ]; then
  cp -r "$work/." "$keep/" 2>/dev/null && echo "(the run's files are in $keep)"
fi
# This shell is the first process of the PID namespace: when it ends, the
# kernel ends whatever is left.
exit "$status"
