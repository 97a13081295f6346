#!/usr/bin/env bash
# Faults around signals and child processes: the program started with
# signals ignored (nohup, a background job of a script, a parent ignoring
# SIGCHLD), what its children get, and /proc hidden from it. Each case checks the exit status and
# what the program printed.
#
#   tests/faults/processes.sh path/to/qel
#
# Exit status 0 when every case passed; a failing case prints its name.
# Bounded: a few seconds in the release build.
set -u
source "$(dirname "$0")/common.sh"

# Starts a script in the background with the signals named ignored, sends
# it `signal` once it has written ready.txt, and waits; its output in $out,
# its status in $status.
signal_ignored() { # signal, script text, signals to ignore...
  local sig=$1 text=$2
  shift 2
  printf 'Qel []\nwrite %%ready.txt "" %s\n' "$text" > script.qel
  rm -f ready.txt
  (trap '' "$@"; exec "$QEL" script.qel > out.txt 2>&1) &
  local pid=$!
  for _ in $(seq 500); do
    [ -e ready.txt ] && break
    sleep 0.01
  done
  kill -s "$sig" "$pid" 2> /dev/null
  { wait "$pid"; } 2> /dev/null
  status=$?
  out=$(cat out.txt)
}

# A signal ignored from the start stays ignored, in the program and in its
# children (it ended the program: nohup did not keep it running when the
# terminal hung up, nor a script's background job from Ctrl-C).
signal_ignored HUP 'wait 0.5 print "kept"' HUP
check "SIGHUP ignored from the start (nohup): the program goes on" '[ $status = 0 ] && [ "$out" = kept ]'
signal_ignored INT 'wait 0.5 print "kept"' INT
check "SIGINT ignored from the start (a background job): the program goes on" \
  '[ $status = 0 ] && [ "$out" = kept ]'
signal_ignored TERM 'wait 5' INT
check "... SIGTERM still ends it (143)" '[ $status = 143 ]'
printf 'Qel []\nprint call/wait/shell "kill -HUP $$"\n' > script.qel
out=$(trap '' HUP; exec "$QEL" script.qel 2>&1)
check "... and a child keeps it ignored (status 0, not 129)" '[ "$out" = 0 ]'

# The program ignores SIGXFSZ for itself (its writes report the limit);
# a child gets the default back and ends by it, as it would started alone.
printf 'Qel []\nprint call/wait/shell "head -c 5000 /dev/zero > big.bin"\n' > script.qel
out=$(ulimit -f 1; "$QEL" script.qel 2>&1)
check "a child passing the file size limit ends by SIGXFSZ (153)" '[ "$out" = 153 ]'

# SIGCHLD ignored from the start: the system reaped every child at once,
# so waiting gave -1 instead of the exit status.
printf 'Qel []\nprint call/wait/shell "exit 3"\nprint call/output "echo hi" o: copy ""\nprint mold o\n' \
  > script.qel
out=$(perl -e '$SIG{CHLD} = "IGNORE"; exec @ARGV' "$QEL" script.qel 2>&1)
check "SIGCHLD ignored from the start: call gives the exit status" \
  '[ "$out" = "$(printf "3\n0\n\"hi^/\"")" ]'

# A signal that ends the program ends the child a call is waiting for
# (the child went on alone after TERM, INT or HUP). The child writes its
# process id, then becomes `sleep`; once the program has ended, the child
# must be gone (or a zombie nobody reaped yet) within two seconds.
child_ends_with_it() { # signal, call
  printf 'Qel []
%s
' "$2" > script.qel
  rm -f child.pid
  # (A background job of a script has SIGINT ignored: perl gives it back.)
  perl -e '$SIG{INT} = "DEFAULT"; exec @ARGV' "$QEL" script.qel > out.txt 2>&1 &
  local pid=$! child=
  for _ in $(seq 500); do
    [ -s child.pid ] && break
    sleep 0.01
  done
  child=$(cat child.pid 2> /dev/null)
  kill -s "$1" "$pid" 2> /dev/null
  { wait "$pid"; } 2> /dev/null
  status=$?
  gone=no
  for _ in $(seq 200); do
    case $(awk '{print $3}' "/proc/$child/stat" 2> /dev/null) in
      "" | Z) gone=yes; break ;;
    esac
    sleep 0.01
  done
  [ -n "$child" ] && kill -9 "$child" 2> /dev/null
}
SLEEPER='echo $$ > child.pid; exec sleep 30'
child_ends_with_it TERM "call/wait/shell {$SLEEPER}"
check "SIGTERM ends the program (143) and the child call/wait waits for" '[ $status = 143 ] && [ $gone = yes ]'
child_ends_with_it INT "o: copy {} call/output/shell {$SLEEPER} o"
check "SIGINT ends the program (130) and the child call/output waits for" '[ $status = 130 ] && [ $gone = yes ]'
child_ends_with_it HUP "call/wait/shell {$SLEEPER}"
check "SIGHUP ends the program (129) and the child call/wait waits for" '[ $status = 129 ] && [ $gone = yes ]'

# A signal in the middle of a script's work (a sort whose comparator is
# Qel code, a parse of a large text, a loop that keeps the collector busy, a
# wait) ends it at once, with 128 + the signal and no report on the error
# output (only a sanitizer build's own warnings, which are left out).
mid_work() { # signal, work
  printf 'Qel []\nwrite %%ready.txt ""\n%s\n' "$2" > script.qel
  rm -f ready.txt
  perl -e '$SIG{INT} = "DEFAULT"; exec @ARGV' "$QEL" script.qel > out.txt 2> err.txt &
  local pid=$!
  for _ in $(seq 500); do [ -e ready.txt ] && break; sleep 0.01; done
  sleep 0.2
  kill -s "$1" "$pid"
  local t0=$SECONDS
  wait_ended "$pid" 10
  took=$((SECONDS - t0))
  out=$(cat out.txt; grep -v -e '^==[0-9]*==WARNING' -e '^False positive' -e '^For details' err.txt)
}
for row in \
  'INT|b: copy [] repeat i 300000 [append b random 1000000] sort/compare b func [x y] [x < y]' \
  'TERM|t: append/dup copy "" "ab" 20000000 parse t [some ["a" | "b"]]' \
  'HUP|loop 1000000 [x: make block! 1000 loop 100 [append x copy "abc"]]' \
  'INT|wait 20'; do
  s=${row%%|*}
  mid_work "$s" "${row#*|} print \"not ended\""
  check "SIG$s in the middle of: ${row#*|}" \
    '[ $status = $((128 + $(kill -l $s))) ] && [ -z "$out" ] && [ $took -le 3 ]'
done
# The same in the middle of a read of a large file (sparse: no disk) and
# of an HTTP body that a server sends slowly.
truncate -s 256M big.bin
cat > slow_server.py << 'EOF'
import http.server, os, time
class Slow(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", str(64 << 20))
        self.end_headers()
        try:
            for _ in range(600):
                self.wfile.write(bytes(65536))
                time.sleep(0.05)
        except OSError:
            pass
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Slow)
with open("port.tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename("port.tmp", "port.txt")
server.serve_forever()
EOF
python3 slow_server.py &
server=$!
for _ in $(seq 1000); do [ -e port.txt ] && break; sleep 0.01; done
rows=('TERM|forever [x: read/binary %big.bin]' 'HUP|forever [x: read/binary %big.bin]')
[ -e port.txt ] && rows+=("TERM|x: read http://127.0.0.1:$(cat port.txt)/" "INT|x: read http://127.0.0.1:$(cat port.txt)/")
for row in "${rows[@]}"; do
  s=${row%%|*}
  mid_work "$s" "${row#*|} print \"not ended\""
  check "SIG$s in the middle of: ${row#*|}" \
    '[ $status = $((128 + $(kill -l $s))) ] && [ -z "$out" ] && [ $took -le 3 ]'
done
kill "$server"
wait "$server" 2> /dev/null
[ ${#rows[@]} = 4 ] || fail "the slow HTTP server did not start"
rm -f big.bin

# A child that fills its standard output and error together, in small
# writes, more than a pipe holds: both are taken whole (a reader of one
# stream alone would leave the child blocked on the other).
cat > flood.qel << 'EOF'
Qel []
o: copy "" e: copy #{}
print call/shell/output/error {s=$(head -c 5000 /dev/zero | tr "\0" o); i=0
  while [ $i -lt 2000 ]; do printf %s "$s"; printf %s "$s" >&2; i=$((i + 1)); done} o e
print [length? o length? e]
EOF
out=$(timeout 60 "$QEL" flood.qel 2>&1)
check "a child filling its output and error together: both taken whole" \
  '[ "$out" = "$(printf "0\n10000000 10000000")" ]'

# No thread to reap a child started without waiting (threads refused under
# a limit of processes): the call waited for the child's end instead of
# answering its process id at once, and a child that ignored Ctrl-C held
# the console. It is reaped once it has ended, by the next call, so that
# its place under the limit is free again. The limit counts the user's
# processes: the script runs as an unprivileged user of its own, with one
# place more than the program itself takes (a sanitizer build takes one
# more), so that the child takes the last one.
printf 'Qel []
t: now/precise
pid: call/shell "exec sleep 1"
print [pid > 0 (difference now/precise t) < 0:00:00.8]
wait 1.5
print call/wait "true"
' > script.qel
if [ "$(id -u)" = 0 ] && command -v setpriv > /dev/null && command -v prlimit > /dev/null; then
  chmod o+rx "$WORK" && chmod o+r script.qel
  # (Processes the user has already count too: the first limit under
  # which the child starts is the one.)
  for n in $(seq 2 40); do
    out=$(HOME=$WORK prlimit --nproc=$n setpriv --reuid=65534 --regid=65534 --clear-groups \
      "$QEL" script.qel 2> /dev/null)
    case $out in false*) ;; *) break ;; esac
  done
  case $out in
    false*) echo "skip: no limit of processes under which a child starts" ;;
    *) check "no thread to reap a child not waited for: call answers at once, the child is reaped later" \
         '[ "$out" = "$(printf "true true\n0")" ]' ;;
  esac
else
  echo "skip: not root (a limit of processes for a user of its own)"
fi

# What the system tells of the process's own pages: the booted values that
# hold values made since are found through /proc/self/pagemap. Where /proc
# is hidden, or a file there reads as zeros, the program must go on as
# surely (a file of zeros said nothing was written, and values still in use
# were freed: access violation). Needs a mount namespace of its own: skipped
# where it cannot make one.
printf 'Qel []
repeat i 20000 [set to word! rejoin ["gw" i] reduce [i copy "s"]]
repeat i 300 [append system/catalog/datatypes reduce [copy "grow" i]]
system/options/file-types: make map! [a 1]
loop 10 [x: make block! 100000 loop 1000 [append x copy "abc"]]
recycle
print [gw19999 last system/catalog/datatypes system/options/file-types/a]
' > script.qel
# (Standard output alone: a sanitizer build warns on its error output
# without /proc.)
if unshare -m true 2> /dev/null; then
  out=$(unshare -m sh -c 'mount -t tmpfs none /proc && exec "$0" script.qel' "$QEL" 2> /dev/null)
  status=$?
  check "/proc hidden: booted values keep what they hold across collections" \
    '[ $status = 0 ] && [ "$out" = "19999 s 300 1" ]'
  out=$(unshare -m sh -c 'mount -t tmpfs none /proc && mkdir /proc/self &&
    truncate -s 1T /proc/self/pagemap && exec "$0" script.qel' "$QEL" 2> /dev/null)
  status=$?
  check "/proc/self/pagemap reads as zeros: ... as well" '[ $status = 0 ] && [ "$out" = "19999 s 300 1" ]'
else
  echo "skip: no mount namespace of our own (/proc hidden)"
fi

# Under a limit of 10 descriptors (three taken by the standard streams; a
# sanitizer build needs one more to start; the rest leaves a margin for a
# loaded machine, where the row once failed at 6) every call and every file
# written, saved and read gives its descriptors back: hundreds of each
# still work, so none is left open behind them.
printf 'Qel []
loop 200 [out: copy "" call/output "echo hi" out]
loop 100 [call/input/output "cat" "abc" out: copy ""]
loop 100 [call/wait "true"] loop 50 [call/shell/wait "true"]
loop 200 [write %%x.txt "a" save %%x.qelbin [1] read %%x.txt read %%.]
print "done"\n' > descriptors.qel
out=$(ulimit -n 10; "$QEL" descriptors.qel 2>&1)
check "a limit of 10 descriptors: hundreds of calls and file writes, none left open" '[ "$out" = done ]'

exit $failed
