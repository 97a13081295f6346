#!/usr/bin/env bash
# Fault injection for writing files and output: the program run under a
# file size limit, with its output on /dev/full, closed or a pipe without
# reader, ended by signals in the middle of writes, and (as root, with a
# `nobody` user) writing files of another owner. Each case checks what is
# left on disk and the exit status.
#
#   tests/faults/files.sh path/to/qel
#
# Exit status 0 when every case passed; a failing case prints its name.
# Bounded: a few seconds in the release build.
set -u
source "$(dirname "$0")/common.sh"
# Runs a one-line script; its output in $out, its status in $status.
run() {
  printf 'Qel []\n%s\n' "$1" > script.qel
  out=$("$QEL" script.qel 2>&1)
  status=$?
}
no_temp() { ! compgen -G "$1/.qel-*.tmp" > /dev/null; }

# --- a file size limit (ulimit -f counts blocks of 1024 bytes) -----------

printf 'old text' > whole.txt
printf 'old text' > append.txt
printf 'old text' > linked.txt && ln linked.txt other-name.txt
printf 'old text' > seek.txt
big='b: append/dup copy "" #"x" 100000'
out=$(ulimit -f 16; printf 'Qel []\n%s\n%s\n' "$big" '
foreach f [%whole.txt %linked.txt] [e: try [write f b] print [f e/id e/arg2]]
e: try [write/append %append.txt b] print [%append.txt e/id e/arg2]
e: try [write/seek %seek.txt b 2] print [%seek.txt e/id e/arg2]
e: try [write %new.txt b] print [%new.txt e/id e/arg2]
e: try [write/append %new-append.txt b] print [%new-append.txt e/id e/arg2]
e: try [write/seek %new-seek.txt b 0] print [%new-seek.txt e/id e/arg2]' > script.qel; "$QEL" script.qel 2>&1)
check "size limit: each write fails with its reason" \
  '[ "$(grep -c "cannot-write file too large" <<< "$out")" = 7 ]'
# (A write at a /seek position went over the old bytes up to the limit.)
check "size limit: replaced, linked, appended and seek-written files keep their old text" \
  '[ "$(cat whole.txt)$(cat linked.txt)$(cat append.txt)$(cat seek.txt)" = "old textold textold textold text" ]'
# (An append or /seek write to a new file left it there, empty.)
check "size limit: no new file, no temporary file left" \
  '[ ! -e new.txt ] && [ ! -e new-append.txt ] && [ ! -e new-seek.txt ] && no_temp .'

# The encoders' output (QELBIN, gzip, JSON, lines, an append) past the size
# limit, and on a full disk (a tmpfs of 64 KB in a mount namespace of its
# own): each write fails with its reason, the old file stays whole, no
# temporary file is left, and the program goes on.
cat > encoders.qel << 'EOF2'
Qel []
b: copy [] repeat i 20000 [append b reduce [i random 1000000000 "text" [a b]]]
foreach [f code] reduce [
	%a.qelbin [save %a.qelbin b] %a.txt [save %a.txt b] %a.gz [save %a.gz b]
	%a.json [save %a.json b] %a.z [write %a.z compress to binary! mold b 'zlib]
	%a.lines [write/lines %a.lines b] %a.log [write/append %a.log mold b]
] [
	write f "old"
	e: try code
	print [f e/id e/arg2 read f]
]
print "goes on"
EOF2
encoders_ok() {
  [ "$(grep -c "cannot-write $1 old" <<< "$out")" = 7 ] && grep -qx "goes on" <<< "$out"
}
out=$(ulimit -f 64; "$QEL" encoders.qel 2>&1)
check "size limit: the encoders' writes fail, old files whole" 'encoders_ok "file too large" && no_temp .'
if unshare -m true 2> /dev/null; then
  mkdir full
  out=$(unshare -m sh -c 'mount -t tmpfs -o size=64k tmpfs full && cd full &&
    cp ../encoders.qel . && "$0" encoders.qel; echo "temporary files: $(ls -A | grep -c "^\.qel-")"' "$QEL" 2>&1)
  check "disk full: the encoders' writes fail, old files whole, no temporary file left" \
    'encoders_ok "no space left on device" && grep -qx "temporary files: 0" <<< "$out"'
else
  echo "skipped: a full disk needs a mount namespace (unshare -m)"
fi

# --- output that cannot be written ---------------------------------------

printf 'Qel []\nprint "lost"\n' > print.qel
"$QEL" print.qel > /dev/full 2> err.txt
status=$?
check "output to /dev/full: status 1 and the reason on stderr" \
  '[ $status = 1 ] && grep -q "no space left on device" err.txt'
printf 'Qel []\nwrite %%out.txt "data"\nprint "lost"\nquit/return 3\n' > closed.qel
"$QEL" closed.qel >&- 2> err.txt
status=$?
check "closed output: quit's status kept, no file takes the output" \
  '[ $status = 3 ] && [ "$(cat out.txt)" = data ] && grep -q "bad file descriptor" err.txt'
printf 'Qel []\nloop 100000 [print "line"]\n' > many.qel
"$QEL" many.qel | head -c 1 > /dev/null
check "output to a pipe without reader: ended by SIGPIPE" '[ "${PIPESTATUS[0]}" = 141 ]'
# A script that prints a million lines, read by `head -1`: it ends at once
# by SIGPIPE, with nothing on the error output.
printf 'Qel []\nrepeat i 1000000 [print i]\n' > million.qel
t0=$SECONDS
out=$(timeout 20 "$QEL" million.qel 2> err.txt | head -1; echo "${PIPESTATUS[0]}")
check "a million lines into head -1: the first line, status 141, no error text" \
  '[ "$out" = "$(printf "1\n141")" ] && [ ! -s err.txt ] && [ $((SECONDS - t0)) -le 3 ]'
run 'print "before" write %/dev/stdout "middle^/" print "after"'
check "bytes written to /dev/stdout come in order" \
  '[ "$out" = "$(printf "before\nmiddle\nafter")" ] && [ $status = 0 ]'
out=$("$QEL" script.qel > order.txt; cat order.txt)
check "... also when the output is a file" '[ "$out" = "$(printf "before\nmiddle\nafter")" ]'
# The output file written by name is replaced; what was printed before
# reached the file it replaces first (read back through descriptor 1).
printf 'Qel []\nprint "before" write %%same.txt "data"\nwrite %%seen.txt read %%/proc/self/fd/1\n' \
  > same.qel
"$QEL" same.qel > same.txt
check "output printed before a write of the output file goes out first" \
  '[ "$(cat seen.txt)" = before ] && [ "$(cat same.txt)" = data ]'

# --- standard streams another program made non-blocking ------------------

# The flag belongs to the open pipe, which the program shares: output that
# met a full pipe ended the program ("resource temporarily unavailable",
# the rest lost), and input not there yet was the end of the input.
nonblocking() { # stream (STDIN, STDOUT or STDERR), then the command
  local stream=$1
  shift
  perl -MFcntl -e "fcntl($stream, F_SETFL, fcntl($stream, F_GETFL, 0) | O_NONBLOCK) or die; exec @ARGV" "$@"
}
printf 'Qel []\nloop 20000 [print "a line of text that fills the pipe soon"]\n' > many.qel
out=$(nonblocking STDOUT "$QEL" many.qel 2>&1 | (sleep 0.3; wc -l))
check "non-blocking output: every line arrives" '[ "$out" = 20000 ]'
# The program's own warnings on the standard error: those that met a full
# pipe were dropped.
printf 'Qel []\nloop 20000 [_print-warning "a warning that fills the pipe soon"]\n' > warnings.qel
out=$(nonblocking STDERR "$QEL" warnings.qel 2>&1 > /dev/null | (sleep 0.3; wc -l))
check "non-blocking standard error: every warning arrives" '[ "$out" = 20000 ]'
printf 'Qel []\nprint [input input]\n' > input.qel
out=$( (sleep 0.3; echo first; sleep 0.2; echo second) | nonblocking STDIN "$QEL" input.qel 2>&1)
check "non-blocking input: input waits for its lines" '[ "$out" = "first second" ]'

# --- a FIFO or a device where a file is looked at -------------------------

# Opening a FIFO without a writer waits for ever: `size?` of one blocked,
# and a settings file that was one blocked every start (scripts too) and
# the save at quit; a link to /dev/zero there made every start read until
# the size limit.
mkfifo fifo
printf 'abc' > three.txt
run 'print [size? %fifo size? %/dev/null size? %three.txt size? %missing.txt]'
check "size? of a FIFO and a device: 0, without opening them" '[ "$out" = "0 0 3 none" ]'
for kind in fifo device; do
  mkdir -p "home-$kind/.qel/Qel-Console"
  cfg=home-$kind/.qel/Qel-Console/console-cfg.qel
  if [ $kind = fifo ]; then mkfifo "$cfg"; else ln -s /dev/zero "$cfg"; fi
  printf 'Qel []\nprint 1\n' > script.qel
  out=$(env HOME="$PWD/home-$kind" timeout 5 "$QEL" script.qel 2>&1; echo "$?")
  out=$out,$(echo 'print 2' | env HOME="$PWD/home-$kind" timeout 5 "$QEL" 2>&1 | grep -c '^2$')
  check "settings file a $kind: a script and the console start and end, the $kind left" \
    '[ "$out" = "$(printf "1\n0"),1" ] && { [ -p "$cfg" ] || [ -L "$cfg" ]; }'
done

# Reading a FIFO: what its writer sent in two parts comes whole, and the
# read ends when the writer closes (a writer that sends nothing: empty).
# Files of /proc say their size is 0 and still have their lines.
printf 'Qel []\nprint [length? read/binary %%fifo length? read %%fifo]\n' > fifo.qel
(exec 3> fifo; printf 'abc' >&3; sleep 0.3; printf 'defg' >&3; exec 3>&-; sleep 0.3; : > fifo) &
out=$(timeout 10 "$QEL" fifo.qel 2>&1)
wait
check "read of a FIFO: the writer's parts whole, then empty; no hang" '[ "$out" = "7 0" ]'
# Writing to a FIFO: a reader that goes after 100 bytes makes the write fail
# with its reason (SIGPIPE does not end the program); a write that waits
# for a reader who never reads ends at SIGTERM or SIGHUP.
printf 'Qel []\nd: append/dup copy #{} #{61} 10000000\ne: try [write %%fifo d] print [e/id e/arg2]\nprint "goes on"\n' > fifo-write.qel
(head -c 100 < fifo > /dev/null) &
out=$(timeout 10 "$QEL" fifo-write.qel 2>&1)
wait
check "write to a FIFO whose reader goes: broken pipe, the program goes on" \
  '[ "$out" = "$(printf "cannot-write broken pipe\ngoes on")" ]'
for s in TERM HUP; do
  (exec 3< fifo; exec sleep 20) &
  reader=$!
  "$QEL" fifo-write.qel > /dev/null 2>&1 &
  pid=$!
  sleep 0.5
  kill -s "$s" "$pid"
  wait_ended "$pid" 10
  kill "$reader"
  wait "$reader" 2> /dev/null
  check "SIG$s during a write to a FIFO nobody reads: status $status" '[ $status = $((128 + $(kill -l $s))) ]'
done
run 'print [0 < length? read %/proc/self/status  0 < length? read/lines %/proc/self/status
  length? read/binary/part %/dev/zero 100000]'
check "read of /proc (size 0) and of an endless device with /part" '[ "$out" = "true true 100000" ]'

# --- signals in the middle of writes --------------------------------------

mkdir sig
head -c 8000000 /dev/zero > sig/src.bin
printf 'Qel []\nd: read/binary %%src.bin\nforever [write %%dst.bin d]\n' > sig/loop.qel
for s in TERM INT HUP; do
  (cd sig && exec "$QEL" loop.qel) &
  pid=$!
  # Wait (at most 5 s) until a write after the first is under way, then
  # end the program.
  for _ in $(seq 500); do
    [ -e sig/dst.bin ] && compgen -G "sig/.qel-*.tmp" > /dev/null && break
    sleep 0.01
  done
  kill -s "$s" "$pid"
  wait_ended "$pid"
  check "SIG$s during a write: status $status, no temporary file left" \
    '[ $status -gt 128 ] && no_temp sig && [ "$(stat -c %s sig/dst.bin)" = 8000000 ]'
done
# The same for the encoders' files (QELBIN, gzip), ended by signals with
# handlers of both kinds: each file loads whole.
printf 'Qel []\nb: copy [] repeat i 100000 [append b reduce [i "text" 1.5]]
save %%dst.qelbin b save %%dst.gz b write %%ready ""
forever [save %%dst.qelbin b save %%dst.gz b]\n' > sig/save.qel
printf 'Qel []\nprint [length? load %%dst.qelbin length? load %%dst.gz]\n' > sig/check.qel
for s in TERM HUP; do
  rm -f sig/ready
  (cd sig && exec "$QEL" save.qel) &
  pid=$!
  for _ in $(seq 1000); do [ -e sig/ready ] && break; sleep 0.01; done
  sleep 0.$((RANDOM % 5))
  kill -s "$s" "$pid"
  wait_ended "$pid"
  check "SIG$s during saves: status $status, both files whole, no temporary file left" \
    '[ $status -gt 128 ] && no_temp sig && [ "$(cd sig && "$QEL" check.qel 2>&1)" = "300000 300000" ]'
done
# The same when the processor time limit runs out: SIGXCPU ends the
# program as it usually does (152), and the files are as after a signal.
# (The soft limit alone: at the hard one the system sends SIGKILL.)
status=$(cd sig && rm -f ready && (ulimit -c 0; ulimit -S -t 1; exec "$QEL" save.qel) > /dev/null 2>&1; echo $?)
check "processor time limit during saves: status $status, both files whole, no temporary file left" \
  '[ $status = 152 ] && no_temp sig && [ "$(cd sig && "$QEL" check.qel 2>&1)" = "300000 300000" ]'
# Files written where they are: one with a second name, and an append. A
# signal in the middle of a write left the first part new and part old,
# the other with part of an append.
# (Lines of 100 KB, so that the writing itself takes most of the time; 2 MB
# a write, so that a machine whose disk lags behind does not hold the
# signal long.)
yes "$(head -c 99999 /dev/zero | tr '\0' o)" | head -n 20 > sig/linked.txt
ln sig/linked.txt sig/other-name.txt
printf 'Qel []\nline: func [c] [append/dup copy #{} c 99999]\na: copy [] loop 20 [append a line #{61}]
b: copy [] loop 20 [append b line #{62}]
forever [write/lines %%linked.txt a write/append/lines %%log.txt a write/lines %%linked.txt b]\n' > sig/place.qel
whole() { [ "$(sort -u "$1" | wc -l)" = 1 ] && [ $(( $(stat -c %s "$1") % 2000000 )) = 0 ]; }
for s in TERM INT; do
  rm -f sig/log.txt
  (cd sig && exec "$QEL" place.qel) &
  pid=$!
  for _ in $(seq 500); do [ -e sig/log.txt ] && break; sleep 0.01; done
  sleep 0.0$((RANDOM % 9))
  kill -s "$s" "$pid"
  wait_ended "$pid"
  check "SIG$s during writes in place: the linked file and the appended one whole" \
    'whole sig/linked.txt && whole sig/log.txt'
done

# --- another user's files (as root, with a nobody user) -------------------

if [ "$(id -u)" != 0 ] || ! id nobody > /dev/null 2>&1 || ! command -v setpriv > /dev/null; then
  echo "skipped: the permission cases need root, a nobody user and setpriv"
else
  as_nobody() {
    printf 'Qel []\n%s\n' "$1" > "$2/script.qel"
    out=$(cd "$2" && setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups \
      env HOME="$PWD" "$QEL" script.qel 2>&1)
    status=$?
  }
  mkdir -m 0777 open sticky && chmod 1777 sticky && chmod 0755 "$WORK"
  printf 'orig' > open/ro.txt && chmod 0444 open/ro.txt
  as_nobody 'foreach t [[write %ro.txt "new"] [save %ro.txt [new]]] [e: try t print [e/id e/arg2]]' open
  check "another's read-only file: permission denied, file untouched" \
    '[ "$(grep -c "cannot-write permission denied" <<< "$out")" = 2 ] &&
     [ "$(cat open/ro.txt)" = orig ] && [ "$(stat -c %U:%a open/ro.txt)" = root:444 ] &&
     no_temp open'
  # Without HOME the cache folder is /tmp/.qel/, which another user can make
  # first: the console's settings file there, a link, made root's settings
  # overwrite the file it named, and the remote-file cache took copies from
  # it. Run with a /tmp of its own (a mount namespace), where one is had;
  # the program is run through a descriptor opened before, since the build
  # may itself lie under /tmp.
  if unshare -m true 2> /dev/null; then
    out=$(unshare -m env QEL="$QEL" sh -c '
      exec 3< "$QEL" && QEL=/proc/self/fd/3
      mount -t tmpfs tmpfs /tmp && chmod 1777 /tmp || exit 1
      echo secret > /tmp/victim && chmod 600 /tmp/victim
      setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups sh -c \
        "mkdir -p /tmp/.qel/Qel-Console && chmod -R 777 /tmp/.qel &&
         ln -s /tmp/victim /tmp/.qel/Qel-Console/console-cfg.qel"
      echo "print 1" | env -u HOME "$QEL" > /dev/null 2>&1
      printf "Qel []\nprint try [path-thru http://a.b/c]\n" > /tmp/s.qel
      env -u HOME "$QEL" /tmp/s.qel 2> /dev/null | head -1
      cat /tmp/victim' 2>&1)
    check "another's /tmp/.qel: its links not followed, its cache not used" \
      '[ "$out" = "$(printf "*** Access Error: cannot open: %%/tmp/.qel/ reason: {the folder belongs to another user or is writable by all}\nsecret")" ]'
  else
    echo "skipped: another's /tmp/.qel needs a mount namespace (unshare -m)"
  fi
  printf 'orig' > sticky/rw.txt && chmod 0666 sticky/rw.txt
  as_nobody 'write %rw.txt "new" print read %rw.txt' sticky
  check "another's writable file in a sticky folder: written, owner kept" \
    '[ "$out" = new ] && [ "$(stat -c %U:%a sticky/rw.txt)" = root:666 ] && no_temp sticky'
fi

exit $failed
