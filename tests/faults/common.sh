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
