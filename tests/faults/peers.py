#!/usr/bin/env python3
"""Qel against peers that misbehave: readers that stop reading, and the
like. Each case runs the qel binary given on the command line in a fresh
folder (also its $HOME) and checks that it neither hangs nor reports a
failure as success:

    python3 tests/faults/peers.py path/to/qel

Exit status 0 when every case passed; a failing case prints its name.
Bounded: a few minutes in the release build (the data for the long
steps takes most of it).
"""
import gzip
import os
import pty
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import time

QEL = os.path.abspath(sys.argv[1])
failed = False


def check(name, ok):
    global failed
    print(("ok: " if ok else "FAIL: ") + name)
    failed = failed or not ok


class Console:
    """The interactive console on a pseudo-terminal, in folder `work`."""

    def __init__(self, work, blocking=True, **extra):
        env = dict(os.environ, HOME=work, TERM="xterm", **extra)
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.chdir(work)
            # (The flag belongs to the terminal's open file, which the
            # standard input, output and error share.)
            os.set_blocking(1, blocking)
            if not blocking:
                # Nor does Ctrl-C make room by dropping what the terminal
                # holds for its reader.
                attributes = termios.tcgetattr(1)
                attributes[3] |= termios.NOFLSH
                termios.tcsetattr(1, termios.TCSANOW, attributes)
            os.execve(QEL, [QEL], env)
        self.seen = ""
        self.wait_for(">>")

    def wait_for(self, text, count=1, seconds=20):
        """Reads the screen until `text` has come `count` times; whether it did."""
        end = time.monotonic() + seconds
        while self.seen.count(text) < count and time.monotonic() < end:
            ready, _, _ = select.select([self.fd], [], [], 0.1)
            if ready:
                try:
                    self.seen += os.read(self.fd, 65536).decode("utf-8", "replace")
                except OSError:
                    break
        return self.seen.count(text) >= count

    def type(self, keys):
        os.write(self.fd, keys.encode())

    def close(self):
        os.kill(self.pid, 9)
        os.waitpid(self.pid, 0)
        os.close(self.fd)


def ctrl_c_halts_blocked_writes(work):
    # A FIFO whose reader never reads: a write of more than the pipe holds
    # waited for ever, Ctrl-C at the console did not end it (the signal
    # only cut one write short, and the next waited again).
    fifo = os.path.join(work, "fifo")
    os.mkfifo(fifo)
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    console = Console(work)
    try:
        big = 'append/dup copy "" "x" 1000000'
        for n, code in enumerate(["write %fifo " + big, "write/append %fifo " + big,
                                  "write/lines %fifo reduce [" + big + "]"], 1):
            console.type(code + "\r")
            time.sleep(0.5)
            console.type("\x03")
            check("console: Ctrl-C halts " + code.split()[0] + " to a FIFO not read",
                  console.wait_for("(halted)", n))
        console.type('print ["still" "here"]\r')
        check("... and the session goes on", console.wait_for("still here"))
    finally:
        console.close()
        os.close(reader)


def ctrl_c_before_a_wait(work):
    # Ctrl-C that came while a native ran which does not look for one (a
    # sort), and before a wait of the same block began: the wait saw it
    # only when something else woke it (wait: never; call: when the child
    # wrote or ended). And a child that ignores Ctrl-C while it writes
    # without end kept call reading it for ever.
    os.mkfifo(os.path.join(work, "fifo"))
    console = Console(work)
    try:
        console.type("b: copy [] repeat i 3000000 [append b random 1000000] 1\r")
        console.wait_for("== 1", seconds=60)
        cases = [("wait", "sort copy b wait 30"),
                 ("call/wait", "sort copy b call/wait/shell {trap '' INT; exec sleep 30}"),
                 ("call/output", "sort copy b o: copy {} call/output/shell {trap '' INT; exec sleep 30} o"),
                 ("read of a FIFO nobody writes to", "sort copy b read %fifo"),
                 ("call/input of a FIFO nobody writes to", "sort copy b call/input {cat} %fifo"),
                 ("call/output of a child writing without end",
                  "o: copy #{} call/output/shell {trap '' INT; exec yes} o")]
        for n, (name, code) in enumerate(cases, 1):
            console.type(code + "\r")
            time.sleep(0.3)
            start = time.monotonic()
            console.type("\x03")
            halted = console.wait_for("(halted)", n, seconds=10)
            check("console: Ctrl-C during or before %s halts it (%.1f s)" % (name, time.monotonic() - start),
                  halted)
        console.type('print ["still" "here"]\r')
        check("... and the session goes on", console.wait_for("still here"))
    finally:
        console.close()


def ctrl_c_halts_writes_to_a_stalled_terminal(work):
    # The terminal was made non-blocking by another program and its reader
    # stopped reading: the write waited for room, and Ctrl-C was seen only
    # once the reader read again. The halt must come at once (a `catch` of
    # the console's halt writes a file to show it), and what the terminal
    # took stays there.
    console = Console(work, blocking=False)
    try:
        console.type("catch/name [print append/dup copy {} {x} 5000000] 'console write %halted.txt {yes}\r")
        # Until the terminal takes no more: the count of bytes written
        # stays the same.
        written, still, end = -1, 0, time.monotonic() + 20
        while still < 5 and time.monotonic() < end:
            time.sleep(0.1)
            with open("/proc/%d/io" % console.pid) as f:
                now = int(next(line for line in f if line.startswith("wchar:")).split()[1])
            still = still + 1 if now == written and now > 10000 else 0
            written = now
        console.type("\x03")
        halted = os.path.join(work, "halted.txt")
        end = time.monotonic() + 5
        while not os.path.exists(halted) and time.monotonic() < end:
            time.sleep(0.05)
        check("console: Ctrl-C halts a print to a non-blocking terminal that takes no more",
              os.path.exists(halted))
        console.type('print ["still" "here"]\r')
        check("... and the session goes on", console.wait_for("still here"))
        check("... the output written before the halt kept", "x" * 1000 in console.seen)
    finally:
        console.close()


def ctrl_c_halts_a_long_parse(work):
    # Ctrl-C was never looked at inside parse: a parse over a large input
    # ran on to its end (minutes) whatever was typed. Loops of rules (the
    # prepared rules and the walker alike) and a to/thru that tries a rule
    # at each position halt, and the session goes on.
    for engine, extra in (("prepared rules", {}), ("walker", {"QEL_COMPILE": "off"})):
        console = Console(work, **extra)
        try:
            console.type('s: append/dup copy "" "a" 300000000 1\r')
            console.wait_for("== 1", seconds=60)
            cases = ['parse s [any [thru "b" | skip]]', 'parse s [thru ["b" | "c"]]',
                     'parse s [some [to ["b" | end] | skip]]']
            for n, code in enumerate(cases, 1):
                console.type(code + "\r")
                time.sleep(0.5)
                start = time.monotonic()
                console.type("\x03")
                halted = console.wait_for("(halted)", n, seconds=10)
                check("console, %s: Ctrl-C halts %s (%.1f s)" % (engine, code, time.monotonic() - start),
                      halted and time.monotonic() - start < 3)
            console.type('print ["still" "here" length? s]\r')
            check("... and the session goes on", console.wait_for("still here 300000000"))
        finally:
            console.close()
    # In a script, Ctrl-C ends the program (status 130) as it does elsewhere.
    path = os.path.join(work, "script.qel")
    with open(path, "w") as f:
        f.write('Qel []\ns: append/dup copy "" "a" 300000000\nwrite %ready.txt ""\n'
                'parse s [any [thru "b" | skip]]\n')
    ready = os.path.join(work, "ready.txt")
    p = subprocess.Popen([QEL, path], cwd=work, env=dict(os.environ, HOME=work),
                         preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    end = time.monotonic() + 30
    while not os.path.exists(ready) and time.monotonic() < end:
        time.sleep(0.02)
    time.sleep(0.3)
    p.send_signal(signal.SIGINT)
    try:
        got = p.wait(timeout=3)
    except subprocess.TimeoutExpired:
        p.kill()
        got = "still running: " + str(p.wait())
    check("script: SIGINT ends a long parse with status 130 (%s)" % got, got == 130)


def ctrl_c_halts_long_steps(work):
    # Ctrl-C was looked at only between expressions: one step of a native
    # (a sort of millions of values, compress or decompress of a gigabyte,
    # append/dup to a gigabyte, a parse's scan for a bitset over a gigabyte
    # of text, the UTF-8 of such a text, its upper case, reverse, base-64
    # form or mold, the text of such a binary) ran on to its end, seconds
    # to minutes. Each halts within a second or so, and leaves its data
    # whole: the block sorted part-way holds the same values, the series
    # appended to or inserted into is as it was, and the owner of a text
    # changed part-way hears of it (its handler not halted).
    # A file of hundreds of MB read, the membership tables of set operations
    # over 10 M values and a hash! made of them, too.
    # (Under the address sanitizer making data that large takes minutes:
    # the release build's run covers it.)
    linked = subprocess.run(["ldd", QEL], capture_output=True, text=True).stdout
    if "libasan" in linked:
        print("skipped: console: Ctrl-C halts long steps (a sanitizer build)")
        return
    with open(os.path.join(work, "zeros.gz"), "wb") as f:
        f.write(gzip.compress(bytes(1 << 30), compresslevel=1))
    console = Console(work)
    try:
        console.type('random/seed 3 b: make block! 10000000 loop 10000000 [append b random 1000000] '
                     's0: 0 foreach x b [s0: s0 + x] r: read/binary/part %/dev/urandom 100000000 '
                     'z: read/binary %zeros.gz t: copy "x" k: copy [x] '
                     'w: append/dup copy "" "é" 700000000 cs: charset "c" log: copy [] '
                     'u: to binary! copy/part w 200000000 m: mold b j: to-json b write %big.txt "old" '
                     'o: make object! [s: w on-deep-change*: func [owner word target action new index part] '
                     '[append log reduce [action part]]] sp: append/dup copy "" "ab cde " 43000000 '
                     'poke sp 150000000 #"^/" '
                     'h: make hash! b write %text.txt copy/part w 100000000 1\r')
        check("console: the data for the long steps made", console.wait_for("== 1", seconds=120))
        cases = [("sort b", 's: 0 foreach x b [s: s + x] print ["after:" s = s0 length? b]',
                  "after: true 10000000"),
                 ("compress r 'gzip", 'print ["after:" length? r]', "after: 100000000"),
                 ("decompress z 'gzip", 'print ["after:" length? z]', "after:"),
                 ('append/dup t "ab" 1000000000', 'print ["after:" mold t]', 'after: "x"'),
                 ('insert/dup t "ab" 1000000000', 'print ["after:" mold t]', 'after: "x"'),
                 ("append/dup k [1 2] 50000000", 'print ["after:" mold k]', "after: [x]"),
                 # (A charset is looked for over one-byte text in well under
                 # a second on an idle machine: the scan is run again and
                 # again, so that Ctrl-C comes while one runs.)
                 ("loop 100 [parse w [to cs]]", 'print ["after:" length? w]', "after: 700000000"),
                 ("to binary! w", 'print ["after:" length? w]', "after: 700000000"),
                 ("uppercase w", 'print ["after:" length? w first log]', "after: 700000000 uppercase"),
                 ("reverse w", 'print ["after:" length? w pick log 5]', "after: 700000000 reversed"),
                 ("enbase w", 'print ["after:" length? w]', "after: 700000000"),
                 ("mold w", 'print ["after:" length? w]', "after: 700000000"),
                 ("to string! u", 'print ["after:" length? u]', "after: 400000000"),
                 # A text's UTF-8 for a checksum or a file, the set operations,
                 # load, compose, JSON both ways, a shuffle; the file written
                 # is as it was (a write replaces it whole or not at all).
                 ("checksum w 'crc32", 'print ["after:" length? w]', "after: 700000000"),
                 ('write %big.txt w', 'print ["after:" read %big.txt none? find mold read %./ ".tmp"]',
                  "after: old true"),
                 ("union b b", 'print ["after:" length? b]', "after: 10000000"),
                 ("load m", 'print ["after:" length? m]', "after:"),
                 # (compose and the shuffle take well under a second on a fast
                 # machine: Ctrl-C comes sooner, while they run.)
                 ("compose b", 'print ["after:" length? b]', "after: 10000000", 0.1),
                 ("load-json j", 'print ["after:" length? j]', "after:"),
                 ("random b", 's: 0 foreach x b [s: s + x] print ["after:" s = s0 length? b]',
                  "after: true 10000000", 0.2),
                 # Indexing: a map or a set operation being made is not made;
                 # a hash! halted while its index is built (the fifth look-up
                 # after scans) finds what a block of its values does.
                 ("to map! b", 'print ["after:" length? b]', "after: 10000000"),
                 ("unique b", 'print ["after:" length? b]', "after: 10000000"),
                 ("difference b b", 'print ["after:" length? b]', "after: 10000000"),
                 ("loop 5 [find h -1]", 'k: to block! h print ["after:" (index? find h last h) = '
                  '(index? find k last h) (index? find h pick h 777) = index? find k pick h 777]',
                  "after: true true"),
                 # split (one character: the fast path; two: the general one),
                 # trim (a text halted part-way keeps every character from
                 # where it stopped: with its last space cut the length would
                 # be one less; sp holds one line feed, for a single line is
                 # trimmed in one move, too soon to halt) and the decoding of a
                 # whole text file.
                 ('split sp " "', 'print ["after:" length? sp]', "after: 301000000"),
                 ('split sp "de"', 'print ["after:" length? sp]', "after: 301000000"),
                 ("trim sp", 'print ["after:" length? sp]', "after: 301000000"),
                 ("trim/lines sp", 'print ["after:" length? sp]', "after: 301000000"),
                 ("trim/all sp", 'print ["after:" length? trim/all sp]', "after: 215000000"),
                 # A large file is read in pieces Ctrl-C halts between, then
                 # decoded (the read was one system call nothing halted).
                 ("read %text.txt", 'print ["after:" length? w]', "after: 700000000", 0.1),
                 ("read/binary %text.txt", 'print ["after:" length? w]', "after: 700000000", 0.1),
                 # The membership tables of the set operations (one position
                 # of each value), and the copy of a block into a hash! (a
                 # fraction of a second each on a fast machine: the halt
                 # comes in one, or between two).
                 ("intersect b b", 'print ["after:" length? b]', "after: 10000000"),
                 ("loop 20 [h2: make hash! b]", 'print ["after:" length? b]', "after: 10000000", 0.2)]
        for n, (code, after, want, *delay) in enumerate(cases, 1):
            console.type(code + "\r")
            time.sleep(delay[0] if delay else 0.5)
            start = time.monotonic()
            console.type("\x03")
            halted = console.wait_for("(halted)", n, seconds=20)
            took = time.monotonic() - start
            # (Several rows print the same line: one more of it is waited for.)
            console.type(after + "\r")
            whole = console.wait_for(want, console.seen.count(want) + 1, seconds=30)
            check("console: Ctrl-C halts %s (%.1f s), its data whole" % (code, took),
                  halted and took < 3 and whole)
    finally:
        console.close()


def run_script(work, code, env=None, seconds=30):
    """Runs `code` as a script in folder `work`, with the environment `env`
    (this one's by default): (status, output, seconds taken); a status of
    None when it had not ended after `seconds`."""
    path = os.path.join(work, "script.qel")
    with open(path, "w") as f:
        f.write("Qel []\n" + code + "\n")
    start = time.monotonic()
    try:
        p = subprocess.run([QEL, path], cwd=work, env=dict(env or os.environ, HOME=work),
                           capture_output=True, text=True, errors="replace", timeout=seconds)
    except subprocess.TimeoutExpired:
        return None, "", time.monotonic() - start
    return p.returncode, p.stdout.strip(), time.monotonic() - start


def clipboard_owner_never_answers(work):
    # An X clipboard whose owner takes the text but never gives it back:
    # each of the hundred reads back after a write waited its second, so
    # write-clipboard took 100 seconds to say false.
    tools = os.path.join(work, "bin")
    os.mkdir(tools)
    with open(os.path.join(tools, "xclip"), "w") as f:
        f.write('#!/bin/sh\ncase "$*" in *" -i"*) cat > /dev/null ;; *) exec sleep 60 ;; esac\n')
    os.chmod(os.path.join(tools, "xclip"), 0o755)
    env = dict(os.environ, DISPLAY=":99", PATH=tools + ":" + os.environ["PATH"])
    env.pop("WAYLAND_DISPLAY", None)
    status, out, took = run_script(work, 'print write-clipboard "text"', env, seconds=15)
    check("clipboard: a write whose owner never answers fails within the tool's time "
          "(%.1f s)" % took, status == 0 and out == "false" and took < 10)


def signal_ends_with_reader_stopped(work):
    # The output is a pipe whose reader has stopped reading, and some of
    # the program's output is still buffered: the signal handler waited
    # for ever to write it, so SIGTERM, SIGINT and SIGHUP no longer ended
    # the program (nor did a second signal, held while the first ran).
    path = os.path.join(work, "script.qel")
    with open(path, "w") as f:
        f.write('Qel []\nloop 1100 [print append/dup copy "" "x" 63]\nwrite %ready.txt ""\nforever []\n')
    for name, status in (("SIGTERM", 143), ("SIGINT", 130), ("SIGHUP", -1)):
        ready = os.path.join(work, "ready.txt")
        if os.path.exists(ready):
            os.unlink(ready)
        reader, writer = os.pipe()
        p = subprocess.Popen([QEL, path], cwd=work, stdout=writer, env=dict(os.environ, HOME=work),
                             preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
        os.close(writer)
        end = time.monotonic() + 10
        while not os.path.exists(ready) and time.monotonic() < end:
            time.sleep(0.02)
        p.send_signal(getattr(signal, name))
        try:
            got = p.wait(timeout=5)
        except subprocess.TimeoutExpired:
            p.kill()
            got = "still running: " + str(p.wait())
        os.close(reader)
        check(name + " ends the program whose output reader stopped reading (%s)" % got,
              got == (status if status > 0 else -signal.SIGHUP))


def raw_mode_back_after_a_stop(work):
    # The console stopped while a line was being typed, and continued: the
    # shell puts its own modes in meanwhile (echo, whole lines), and the
    # line went on in those: keys came only with Enter, echoed twice, and
    # the editing keys were text. Raw mode comes back, and the line typed
    # before the stop is kept.
    console = Console(work)
    try:
        console.type("print 6")
        console.wait_for("print 6")
        os.kill(console.pid, signal.SIGSTOP)
        end = time.monotonic() + 5
        while time.monotonic() < end:
            with open("/proc/%d/stat" % console.pid) as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "T":
                    break
            time.sleep(0.02)
        modes = termios.tcgetattr(console.fd)
        modes[3] |= termios.ICANON | termios.ECHO | termios.ISIG
        termios.tcsetattr(console.fd, termios.TCSANOW, modes)
        os.kill(console.pid, signal.SIGCONT)
        end = time.monotonic() + 5
        while termios.tcgetattr(console.fd)[3] & termios.ICANON and time.monotonic() < end:
            console.wait_for("never", seconds=0.05)
        check("console: raw mode back after a stop", not termios.tcgetattr(console.fd)[3] & termios.ICANON)
        console.type(" * 7\r")
        check("... and the line typed before it kept", console.wait_for("42"))
    finally:
        console.close()


def ctrl_c_in_a_pending_multi_line_input(work):
    # Ctrl-C at the prompt ends the console through quit; while lines of
    # an open block are gathered its "q" is one more line of that input,
    # and the console goes on (the lines before it kept).
    console = Console(work)
    try:
        console.type("x: [1 2\r")
        console.wait_for("[    ")
        console.type("3\r")
        console.wait_for("[    ", 2)
        console.type("\x03")
        console.wait_for("[    ", 3)
        console.type("]\r")
        check("console: Ctrl-C in a pending multi-line input is one more line of it",
              console.wait_for("== [1 2 3 q]"))
        console.wait_for(">> ", 2)  # (the next prompt read)
        console.type("\x03")
        end, status = time.monotonic() + 20, None
        while status is None and time.monotonic() < end:
            console.wait_for("never", seconds=0.05)  # (the screen read, so that it cannot fill)
            pid, code = os.waitpid(console.pid, os.WNOHANG)
            status = code if pid else None
        check("... and at the prompt after it ends the console (status 0)",
              status is not None and os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0)
    finally:
        try:
            os.kill(console.pid, 9)
            os.waitpid(console.pid, 0)
        except (ProcessLookupError, ChildProcessError):
            pass
        os.close(console.fd)


CASES = [ctrl_c_in_a_pending_multi_line_input, raw_mode_back_after_a_stop, ctrl_c_halts_a_long_parse, ctrl_c_halts_long_steps, ctrl_c_halts_blocked_writes, ctrl_c_halts_writes_to_a_stalled_terminal, ctrl_c_before_a_wait, clipboard_owner_never_answers, signal_ends_with_reader_stopped]

for case in CASES:
    folder = tempfile.mkdtemp(prefix="qel-peers-")
    try:
        case(folder)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
sys.exit(1 if failed else 0)
