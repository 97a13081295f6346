# Shared by the fault scripts (sourced first, with the script's own
# arguments): the binary under test as an absolute path in $QEL, a fresh
# work folder as the current folder and $HOME (removed at the exit), and
# the reporting helpers; the script ends with `exit $failed`.
QEL=${1:?usage: $(basename "$0") path/to/qel}
QEL=$(cd "$(dirname "$QEL")" && pwd)/$(basename "$QEL")
WORK=$(mktemp -d /tmp/qel-faults.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
cd "$WORK" || exit 1
export HOME=$WORK
failed=0

fail() { echo "FAIL: $*"; failed=1; }
pass() { echo "ok: $*"; }
check() { # name, condition (evaluated)
  if eval "$2"; then pass "$1"; else fail "$1"; fi
}

# Waits for a process that was told to end; its exit status in $status.
# One still running after $2 seconds (30 by default) is reported with what
# each of its threads was doing and its signal masks, then killed, so that
# a lost signal shows as a failure with its evidence, not as a test that
# runs out of time.
wait_ended() {
  local pid=$1 limit=${2:-30} i t
  for ((i = 0; i < limit * 20; i++)); do
    case $(awk '{print $3}' "/proc/$pid/stat" 2> /dev/null) in
      "" | Z) break ;;
    esac
    sleep 0.05
  done
  case $(awk '{print $3}' "/proc/$pid/stat" 2> /dev/null) in
    "" | Z) ;;
    *)
      echo "process $pid still running $limit s after it was told to end:"
      for t in /proc/"$pid"/task/*; do
        echo "  thread ${t##*/}: state $(awk '{print $3}' "$t/stat"), wchan $(cat "$t/wchan" 2> /dev/null)," \
          "syscall $(cut -d' ' -f1 "$t/syscall" 2> /dev/null)"
        grep -E '^(SigPnd|ShdPnd|SigBlk|SigIgn|SigCgt)' "$t/status" | sed 's/^/    /'
        head -8 "$t/stack" 2> /dev/null | sed 's/^/    /'
      done
      kill -9 "$pid" 2> /dev/null
      ;;
  esac
  { wait "$pid"; } 2> /dev/null
  status=$?
}
