#!/usr/bin/env python3
"""Qel under resource limits: exhausted memory, a small machine stack, no
free descriptor.

Runs the qel binary given on the command line under an address-space limit
(`ulimit -v`), a data size limit (`ulimit -d`), a stack limit (`ulimit -s`) or a descriptor limit (`ulimit
-n`), each case in a child process of its own, and checks that the failure
is a Qel error a `try` catches (or, uncaught, the error's report and status
254) rather than a runtime error or a fault, and says what ran out:

    python3 tests/faults/limits.py build/release/qel [--build KIND]

KIND is the build the binary comes from (ctest passes it). Sanitizer builds
reserve far more address space than any such limit allows, and GC-stress
builds collect at every safe point (filling memory takes minutes there):
for "sanitizer" and "stress" the script says it skips and exits with 77.
"""
import os
import resource
import socket
import subprocess
import sys
import tempfile
import threading
import http.server
import concurrent.futures
import struct
import zlib

SKIP = 77
MB = 1024 * 1024


def limited(address_kb, stack_kb, files=0, data_kb=0):
    def apply():
        if address_kb:
            resource.setrlimit(resource.RLIMIT_AS, (address_kb * 1024, address_kb * 1024))
        if data_kb:
            resource.setrlimit(resource.RLIMIT_DATA, (data_kb * 1024, data_kb * 1024))
        if stack_kb:
            resource.setrlimit(resource.RLIMIT_STACK, (stack_kb * 1024, stack_kb * 1024))
        if files:
            resource.setrlimit(resource.RLIMIT_NOFILE, (files, files))
    return apply


def run(qel, code, address_kb=0, stack_kb=0, timeout=60, files=0, env=None, data_kb=0):
    with tempfile.NamedTemporaryFile("w", suffix=".qel", delete=False) as f:
        f.write("Qel []\n" + code + "\n")
        path = f.name
    try:
        p = subprocess.run([qel, path], capture_output=True, text=True, errors="replace", env=env,
                           timeout=timeout, preexec_fn=limited(address_kb, stack_kb, files, data_kb))
        return p.returncode, p.stdout
    finally:
        os.unlink(path)


# What each case prints once the error is caught: its id, then proof that
# the program goes on (memory is made again once the values are dropped).
DONE = 'print [either error? r [r/id] ["no error"] "then" length? copy "after"]'

# Filling memory until it is refused.
FILL = 'r: try [b: copy [] loop 30000000 [append b {item}]]\nb: none recycle\n' + DONE

MEMORY_CASES = [
    ("strings", FILL.format(item='copy "abc"')),
    ("blocks", FILL.format(item="copy [1]")),
    ("maps", FILL.format(item="make map! []")),
    ("reduce", FILL.format(item="reduce [1]")),
    # Refused for want of nodes: the collection the refusal requests found
    # room for the reserve's nodes with one to spare and took them back
    # while the functions were still live, so `recycle` was refused in turn.
    ("functions", FILL.format(item="func [x] [x + 1]")),
    ("load-json", 't: make string! 6000000 append t "[" loop 330000 [append t {{"a":[1,2,"xyz"]},}] '
                  'append t "1]"\nr: try [x: load-json t]\nx: t: none recycle\n' + DONE),
]

# 150 MB from a child, into a binary! and into a string!; 60 MB to a child.
OUTPUT_CASES = [
    ("call/output binary",
     'o: copy #{} r: try [call/output "head -c 157286400 /dev/zero" o]\no: none recycle\n' + DONE),
    ("call/output text",
     'o: copy "" r: try [call/output "head -c 157286400 /dev/zero" o]\no: none recycle\n' + DONE),
    # Refused to a buffer of C++ code rather than to series memory.
    ("call/input text",
     's: append/dup make string! 60000000 "x" 60000000\nr: try [call/input "true" s]\ns: none recycle\n' + DONE),
]

RECURSION = "f: func [n] [f n + 1]\nr: try [f 1]\n" + DONE
SMALL_STACK_RECURSION = "f: func [n] [either n > 0 [f n - 1] [0]]\nr: try [f 100000]\n" + DONE
SMALL_STACKS_KB = (32, 36, 40)
# Recursions with a native's frame between their levels: a level then takes
# several kilobytes of machine stack, so that a count of levels fitted to
# the room ran past the stack's end (runtime error 19) where the machine
# stack under each level decides.
SHAPED_RECURSIONS = [
    ("while", "f: func [n] [while [f n + 1] []]"),
    ("repeat", "f: func [n] [repeat i 1 [f n + 1]]"),
    ("foreach", "f: func [n] [foreach x [1] [f n + 1]]"),
    ("do", "f: func [n] [do [f n + 1]]"),
]
SHAPED_STACKS_KB = (32, 40, 64)
# At 32 KB the room left depends on where the system places the stack:
# while's frame once held two prepared loop bodies (4.6 KB), and about one
# run in seven ran past the stack's end. The while case runs that many times.
SHAPED_REPEATS = 20
# Natives whose buffers took tens of kilobytes of machine stack (runtime
# error 19 on a stack of 64 KB): they work on the smallest stacks too.
BIG_FRAMES = [
    ("compress and decompress",
     'b: append/dup copy "" "abcdefghij" 1000\nr: try [if b <> to-string decompress compress b \'gzip \'gzip [1 / 0]]'),
    ("call/output", 'o: copy "" r: try [call/output "head -c 200000 /dev/zero" o if 200000 <> length? o [1 / 0]]'),
]

# The C++ walks a value's depth drives, on a machine stack of 128 or 256 KB (the
# process keeps its own when a limit of the address space refuses the large
# one): each ends in a Qel error (or fits), never in a fault (they ended with
# runtime error 19). NESTED makes a block 990 levels deep (within the depth
# mold and comparison allow), DEEPER one 4990 levels deep (within QELBIN's).
NESTED = "b: [] loop 990 [b: reduce [b]]\n"
DEEPER = "b: [] loop 4990 [b: reduce [b]]\n"
WALKS = [
    ("mold", NESTED + "r: try [mold b]", "stack-overflow"),
    ("equal?", NESTED + "r: try [equal? b copy/deep b]", "stack-overflow"),
    ("copy/deep", NESTED + "r: try [copy/deep b]", "stack-overflow"),
    ("compose/deep", NESTED + "r: try [compose/deep b]", "stack-overflow"),
    ("to-json", NESTED + "r: try [to-json b]", "stack-overflow"),
    ("load-json", 'b: append/dup copy "" "[" 990\nr: try [load-json b]', "parse-stack"),
    ("QELBIN save", DEEPER + "r: try [save/as %/dev/null b 'qelbin]", "stack-overflow"),
    # (The file is written beforehand without the limits.)
    ("QELBIN load", "r: try [load %{qelbin}]", "stack-overflow"),
]
WALKS_STACK_KB = (128, 256)

# An endless device read whole: each larger region of the binary! was a
# new one while the former ones waited for the collector, so the way to the
# too-long error at 2 GB took 4 GB, and under this limit it ended in
# no-memory. (Listed first: it takes the longest.)
# The same for an endless child's output: collected in a vector grown by
# doubling, the way there took more than 4 GB.
ENDLESS = [
    ("too-long caught, within a series' memory: read/binary of an endless device",
     "r: try [x: read/binary %/dev/zero]\nx: none recycle\n" + DONE, 3200000, 0, "too-long then 5", 0),
    ("too-long caught, within a series' memory: call/output of an endless child",
     'x: copy "" r: try [call/output "yes" x]\nx: none recycle\n' + DONE, 3200000, 0, "too-long then 5", 0),
    # A /part count past what a series holds, of a device: too-long at
    # once, within a small memory (the device was read up to 2 GB first).
    ("too-long caught at once: read/binary/part of a device past a series' size",
     "r: try [read/binary/part %/dev/zero 2147483647]\n" + DONE, 200000, 0, "too-long then 5", 0),
]

# Deep recursion of each kind on the main thread's stack (the address
# limit keeps the interpreter there) at its smallest usual and largest
# usual sizes, with compiled function bodies and with the walker alone:
# each ends in its Qel error, never in a fault. (Compiled and walked
# bodies may meet the limit one level apart.)
DEEP_TEXT = 's: rejoin [append/dup copy "" "[" 200000 append/dup copy "" "]" 200000]\n'
DEEP_BLOCK = "b: [] loop 100000 [b: reduce [b]]\n"
DEEP_SHAPES = [
    ("word", "f: func [n] [f n + 1]\nr: try [f 1]", "stack-overflow"),
    ("do", "f: func [n] [do [f n + 1]]\nr: try [f 1]", "stack-overflow"),
    ("load and mold", DEEP_TEXT + "r: try [mold load s]", "too-deep"),
    ("parse rule", 'rule: ["a" rule | "b"]\nr: try [parse append/dup copy "" "a" 1000000 rule]', "parse-stack"),
    ("parse in a paren", 'rule: ["a" (parse "a" rule)]\nr: try [parse "a" rule]', "stack-overflow"),
    ("QELBIN", DEEP_BLOCK + "r: try [save/as %/dev/null b 'qelbin]", "too-deep"),
    ("to-json", DEEP_BLOCK + "r: try [to-json b]", "stack-overflow"),
    ("load-json", DEEP_TEXT + "r: try [load-json s]", "parse-stack"),
    ("sort comparator", "c: func [a b] [sort/compare [3 2 1] :c a < b]\nr: try [sort/compare [3 2 1] :c]",
     "stack-overflow"),
]
DEEP_STACKS_KB = (256, 1024, 65536)

# Where the node table runs out before the frames do (44-64 MB), the nodes
# held in reserve were taken by the fill itself: after the caught error,
# calling `recycle` (or `print`) was refused in turn, uncaught. Twice in a
# row, the second fill finds the reserve taken anew.
NODES_LIMITS_KB = range(44 * 1024, 66 * 1024, 4 * 1024)
FILL_TWICE = ('loop 2 [r: try [b: copy [] loop 30000000 [append b copy "abc"]] b: none recycle]\n' + DONE)
# Refused again before anything is released: the error made at start-up is
# raised, with the last of the reserve given back so that its report is
# whole (it read "Near : unset", or only its first line). The Where line is
# `copy` or `append`, whichever was refused.
REFUSED_AGAIN = ('r: try [b: copy [] loop 30000000 [append b copy "abc"]]\n'
                 'f: does [loop 30000000 [append b copy "abc"]] f')
REFUSED_AGAIN_LINES = ["*** Internal Error: not enough memory", None, '*** Near : append b copy "abc"',
                       "...try-do f"]
# Refused again after a `try` caught the error made at start-up: a new
# error at the new place (it went on as the one caught, near the first
# refusal's expression).
REFUSED_AFTER_READY = ('r: try [b: copy [] loop 30000000 [append b copy "abc"]]\n'
                       'f: does [loop 30000000 [append b copy "abc"]]\nr: try [f]\nprint mold/flat r/near\n'
                       'g: does [loop 30000000 [append b copy "xyz"]] g')
REFUSED_AFTER_READY_LINES = ['[append b copy "abc"]', "*** Internal Error: not enough memory", None,
                             '*** Near : append b copy "xyz"']

# Blocks owned by an object, appended until memory is refused, at limits
# where the collector's mark stack is refused room while it marks: that
# left the heap half marked, then a fault (the marking must still finish).
OWNED = ('h: func [owner word target action new index part] []\n'
         'o: make object! [b: copy [] on-deep-change*: :h]\n'
         'r: try [loop 30000000 [append/only o/b copy [1]]]\no: none recycle\n' + DONE)
OWNED_LIMITS_KB = range(257000, 272000, 2000)

# Memory refused to C++ code is near the expression refused, caught (in a
# function) and uncaught, as other errors are (it was near unset, or the
# try's own expression).
REFUSED_NEAR = ('s: append/dup make string! 60000000 "x" 60000000\nf: does [call/input "true" s]\n'
                'r: try [f]\nprint mold/flat r/near\ncall/input "true" s')
REFUSED_NEAR_LINES = ['[call/input "true" s]', "*** Internal Error: not enough memory", "*** Where: call",
                      '*** Near : call/input "true" s']


# Small images, whose pixels come from the C heap, until it is refused: the
# reserve given back was taken anew by the collection the refusal requests,
# before anything was released (and the pixels' refusal gave none back), so
# the print after the `try`, or `recycle`, was refused in turn (runtime error
# 94, or the error uncaught). Where it happened depends on the limit.
IMAGES = FILL.format(item="make image! 10x10")
IMAGES_LIMITS_KB = range(100000, 150001, 2000)

# A deep copy refused memory part way: the blocks it had entered stayed
# noted as being walked, so the block read as inside itself afterwards
# (molded "[...]", copied again: no-cycle). 16,384 copies of one block of
# 100 strings need some 300 MB.
DEEP_COPY_REFUSED = ('big: copy [] loop 100 [append big append/dup copy "" "x" 70]\n'
                     'd: reduce [reduce [big]] loop 14 [d: reduce [d d]]\n'
                     'r: try [x: copy/deep d]\nx: none recycle\n'
                     'print [either error? r [r/id] ["no error"] "then" mold/part d 6]')

# New words until memory is refused: the symbol table was left at its
# bound, and it grew before it looked a name up, so after the caught error
# even the words the program had were refused (the try's own error could
# not be made: its report was one line, uncaught).
NEW_WORDS = ('r: try [b: copy [] repeat i 30000000 [append b to word! rejoin ["w" i]]]\n'
             'b: none recycle\n' + DONE)
NEW_WORDS_LIMITS_KB = range(58000, 84000, 6000)
# 100,000 new words within 80 MB: the symbol table and the global word table
# grew 32-fold when full, from 131,072 buckets to 4 M (64 MB zeroed at once,
# no-memory where the words take some 25 MB).
MANY_WORDS = 'repeat i 100000 [to word! append copy "gw" i]\nprint 100000 < length? words-of system/words'

# Small blocks until memory is refused, under the smallest limits the
# program starts in: the reserve (8 and 4 MB, taken only where twice that is
# free) was never held there, and a whole frame (2 MB) was all a new one
# could be, so nothing was given back when the error was made and the code
# after the `try` was refused in turn (at 17-19 MB: uncaught, its report
# the place of the first refusal).
SMALL_FILL = ('r: try [k: copy [] forever [append/only k make block! 3]]\n'
              'k: none recycle\n' + DONE)
SMALL_FILL_LIMITS_KB = range(16 * 1024, 25 * 1024, 1024)

# The same fills under a limit of the data size (`ulimit -d`) instead: it
# counts writable mappings alone, so the reserve (mapped without access)
# gave nothing back under it (after the caught error, `recycle` was refused
# in turn, uncaught; images: runtime error 94), and the interpreter's stack
# of 64 MB, writable whole, was taken under a limit of 70 MB, where start-up
# then had too little (runtime error 94 before the first line).
DATA_LIMITED = [
    ("strings", MEMORY_CASES[0][1], (20000, 70000, 100000, 200000)),
    ("functions", MEMORY_CASES[4][1], (100000,)),
    ("images (C heap)", IMAGES, (40000,)),
    ("twice: the reserve taken anew", FILL_TWICE, (60000,)),
    ("owned blocks", OWNED, (40000,)),
]


def png_file(width, height):
    """A sound black RGB PNG of that size, in a temporary file; its path."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    packer = zlib.compressobj(9)
    row = bytes(1 + 3 * width)
    idat = b"".join(packer.compress(row) for _ in range(height)) + packer.flush()
    with tempfile.NamedTemporaryFile(suffix=".png", delete=False) as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
                + chunk(b"IDAT", idat) + chunk(b"IEND", b""))
        return f.name


def tiff_file(width, height):
    """A sound black 8-bit grey TIFF of that size in one deflated strip, in a
    temporary file; its path. The decoder needs a buffer for the strip
    (width x height bytes) besides the pixels (four times as much)."""
    strip = zlib.compress(bytes(width * height), 9)
    tags = [(256, 4, width), (257, 4, height), (258, 3, 8), (259, 3, 8), (262, 3, 1),
            (273, 4, 8), (277, 3, 1), (278, 4, height), (279, 4, len(strip))]
    ifd_at = 8 + len(strip)
    ifd = struct.pack("<H", len(tags)) + b"".join(
        struct.pack("<HHI", tag, kind, 1) + (struct.pack("<HH", value, 0) if kind == 3 else struct.pack("<I", value))
        for tag, kind, value in tags) + struct.pack("<I", 0)
    with tempfile.NamedTemporaryFile(suffix=".tif", delete=False) as f:
        f.write(b"II*\0" + struct.pack("<I", ifd_at) + strip + ifd)
        return f.name


def loopback_name():
    """This machine's name when /etc/hosts gives it a loopback address (the
    client looks it up as any name, unlike "localhost"), else None."""
    name = socket.gethostname()
    try:
        with open("/etc/hosts") as f:
            for line in f:
                fields = line.split("#")[0].split()
                if len(fields) > 1 and fields[0] == "127.0.0.1" and name in fields[1:] and name != "localhost":
                    return name
    except OSError:
        pass
    return None


class ZeroHandler(http.server.BaseHTTPRequestHandler):
    """Answers every GET with 150 MB of zero bytes (1 MB for /small)."""
    size = 150 * MB

    def do_GET(self):
        size = MB if self.path == "/small" else self.size
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(size))
        self.end_headers()
        chunk = bytes(MB)
        try:
            for _ in range(size // MB):
                self.wfile.write(chunk)
        except (BrokenPipeError, ConnectionResetError):
            pass

    def log_message(self, *args):
        pass


def bomb_file(size, wbits):
    """`size` zero bytes compressed (zlib, gzip or raw by wbits: 15, 31,
    -15), in a temporary file; its path."""
    packer = zlib.compressobj(9, zlib.DEFLATED, wbits)
    block = bytes(MB)
    data = b"".join(packer.compress(block) for _ in range(size // MB)) + packer.flush()
    with tempfile.NamedTemporaryFile(suffix=".z", delete=False) as f:
        f.write(data)
        return f.name


def main():
    args = sys.argv[1:]
    if len(args) not in (1, 3) or (len(args) == 3 and args[1] != "--build"):
        print(__doc__)
        return 2
    qel = args[0]
    kind = args[2] if len(args) == 3 else "release"
    if kind in ("sanitizer", "stress"):
        print(f"skipped: a {kind} build cannot run under these limits "
              "(run this script with the release binary)")
        return SKIP

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), ZeroHandler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = f"http://127.0.0.1:{server.server_address[1]}/"

    # (name, code, address-space KB, stack KB, first line (or first lines), status)
    caught = "no-memory then 5"
    cases = list(ENDLESS)
    cases += [("no-memory caught: " + name, code, 100000, 0, caught, 0) for name, code in MEMORY_CASES]
    cases.append(("no-memory uncaught: its report, status 254",
                  'b: copy [] loop 30000000 [append b copy "abc"]', 100000, 0,
                  "*** Internal Error: not enough memory", 254))
    cases += [("no-memory caught: " + name, code, 200000, 0, caught, 0) for name, code in OUTPUT_CASES]
    cases += [(f"no-memory caught: owned blocks, {kb} KB", OWNED, kb, 0, caught, 0) for kb in OWNED_LIMITS_KB]
    cases += [(f"no-memory caught, nodes out first, then recycle: {kb} KB", MEMORY_CASES[0][1], kb, 0, caught, 0)
              for kb in NODES_LIMITS_KB]
    cases.append(("no-memory caught twice: the reserve taken anew", FILL_TWICE, 52 * 1024, 0, caught, 0))
    cases.append(("no-memory refused again, uncaught: its place", REFUSED_AGAIN, 52 * 1024, 0,
                  REFUSED_AGAIN_LINES, 254))
    cases.append(("no-memory refused again after the ready error was caught: the new place", REFUSED_AFTER_READY,
                  52 * 1024, 0, REFUSED_AFTER_READY_LINES, 254))
    cases += [(f"no-memory caught: images (C heap), {kb} KB", IMAGES, kb, 0, caught, 0) for kb in IMAGES_LIMITS_KB]
    cases += [(f"no-memory caught: new words, {kb} KB", NEW_WORDS, kb, 0, caught, 0) for kb in NEW_WORDS_LIMITS_KB]
    cases += [(f"no-memory caught under a data size limit: {name}, {kb} KB", code, 0, 0, caught, 0, {}, kb)
              for name, code, limits in DATA_LIMITED for kb in limits]
    cases.append(("100,000 new words fit in 80 MB", MANY_WORDS, 80000, 0, "true", 0))
    cases += [(f"no-memory caught: small blocks, {kb} KB", SMALL_FILL, kb, 0, caught, 0)
              for kb in SMALL_FILL_LIMITS_KB]
    cases.append(("no-memory caught in copy/deep: the block reads whole after", DEEP_COPY_REFUSED, 100000, 0,
                  "no-memory then [[[[[[", 0))
    cases.append(("no-memory near the expression: C++ buffer", REFUSED_NEAR, 200000, 0, REFUSED_NEAR_LINES, 254))
    # A sound image whose pixels (144 MB) are refused is no bad media (it
    # was bad-media).
    png = png_file(6000, 6000)
    cases.append(("no-memory caught: PNG pixels",
                  f"r: try [x: load %{png}]\nx: none recycle\n" + DONE, 100000, 0, caught, 0))
    # Half a megabyte that expands to 512 MB: the room for the output is
    # refused (the gzip size is the trailer's), no decoding past the limit.
    bombs = []
    for method, wbits in (("zlib", 15), ("gzip", 31), ("deflate", -15)):
        bomb = bomb_file(512 * MB, wbits)
        bombs.append(bomb)
        cases.append((f"no-memory caught: {method} stream of 512 MB",
                      f"r: try [x: decompress read/binary %{bomb} '{method}]\nx: none recycle\n" + DONE,
                      200000, 0, caught, 0))
    cases.append(("no-memory caught: load/as csv",
                  't: append/dup make string! 6000000 "ab,cd,ef^/" 1000000\n'
                  "r: try [x: load/as t 'csv]\nx: t: none recycle\n" + DONE, 100000, 0, caught, 0))
    cases.append(("no-memory caught: HTTP body",
                  f"r: try [x: read {url}]\nx: none recycle\n" + DONE, 200000, 0, caught, 0))
    for stack_kb in (4096, 1024):
        cases.append((f"stack-overflow caught: {stack_kb} KB stack", RECURSION, 100000, stack_kb,
                      "stack-overflow then 5", 0))
        cases.append((f"stack-overflow uncaught: {stack_kb} KB stack, status 254",
                      "f: func [n] [f n + 1] f 1", 100000, stack_kb, "*** Internal Error: stack overflow", 254))
    # The interpreter on the main thread's stack at its smallest: the least
    # limits (64 levels) ran past its end (runtime error 19) below 40 KB.
    for stack_kb in SMALL_STACKS_KB:
        cases.append((f"stack-overflow caught: {stack_kb} KB stack", SMALL_STACK_RECURSION, 80000, stack_kb,
                      "stack-overflow then 5", 0))
    cases += [(f"small stack: {name}, {kb} KB", f"{code}\n" + DONE, 80000, kb, "no error then 5", 0)
              for name, code in BIG_FRAMES for kb in SMALL_STACKS_KB]
    cases += [(f"stack-overflow caught: recursion through {name}, {kb} KB stack", f"{code}\nr: try [f 1]\n" + DONE,
               80000, kb, "stack-overflow then 5", 0) for name, code in SHAPED_RECURSIONS for kb in SHAPED_STACKS_KB]
    cases += [(f"stack-overflow caught: recursion through while, 32 KB stack, run {i + 2}",
               f"{SHAPED_RECURSIONS[0][1]}\nr: try [f 1]\n" + DONE, 80000, 32, "stack-overflow then 5", 0)
              for i in range(SHAPED_REPEATS - 1)]

    deep_qelbin = tempfile.NamedTemporaryFile(suffix=".qelbin", delete=False).name
    run(qel, DEEPER + f"save %{deep_qelbin} b")
    cases += [(f"machine stack short: {name}, {kb} KB", code.format(qelbin=deep_qelbin) + "\n" + DONE, 100000,
               kb, {f"{error_id} then 5", "no error then 5"}, 0) for name, code, error_id in WALKS for kb in WALKS_STACK_KB]

    cases += [(f"{error_id} caught: deep {name}, {kb} KB stack, compiled {mode}", code + "\n" + DONE, 400000, kb,
               f"{error_id} then 5", 0, {"QEL_COMPILE": mode})
              for name, code, error_id in DEEP_SHAPES for kb in DEEP_STACKS_KB for mode in ("on", "off")]

    def check(case):
        name, code, address_kb, stack_kb, first_line, want_status = case[:6]
        env = dict(os.environ, **case[6]) if len(case) > 6 else None
        data_kb = case[7] if len(case) > 7 else 0
        status, out = run(qel, code, address_kb, stack_kb, env=env, data_kb=data_kb)
        lines = out.strip().splitlines()
        if isinstance(first_line, set):  # any one of these lines
            return name, status == want_status and bool(lines) and lines[0] in first_line, status, out
        want = first_line if isinstance(first_line, list) else [first_line]
        # (None stands for any line, "...text" for a line that ends with text.)
        ok = status == want_status and len(lines) >= len(want) and all(
            w is None or w == line or (w.startswith("...") and line.endswith(w[3:])) for w, line in zip(want, lines))
        return name, ok, status, out

    failures = 0
    try:
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            for name, ok, status, out in pool.map(check, cases):
                if ok:
                    print("ok   " + name)
                else:
                    failures += 1
                    print(f"FAIL {name}: status {status}, output {out.strip()[:300]!r}")
        # No free descriptor for the connection's socket: the reason is the
        # system's (it said "connection refused"). How many descriptors the
        # client takes before the socket depends on the library, so the limit
        # goes up from the fewest the program starts with: each request either
        # works or fails for that reason, and one at least fails.
        outcomes = [run(qel, f"r: try [read {url}small]\n" + 'print either error? r [r/arg2][length? r]',
                        files=n)[1].strip() for n in range(4, 9)]
        if all(o in ("1048576", "too many open files") for o in outcomes) and "too many open files" in outcomes:
            print("ok   no free descriptor: the request says so")
        else:
            failures += 1
            print(f"FAIL no free descriptor: the request says so: {outcomes}")
        # No free descriptor for the host lookup: the reason is the system's
        # (it said "host not found"). The host is this machine's name where
        # the system resolves it to this machine without asking a server.
        host = loopback_name()
        if host:
            port = server.server_address[1]
            outcomes = [run(qel, f"r: try [read http://{host}:{port}/small]\n" +
                            'print either error? r [r/arg2][length? r]', files=n)[1].strip()
                        for n in range(4, 16)]
            if all(o in ("1048576", "too many open files") for o in outcomes) and \
                    "too many open files" in outcomes:
                print("ok   no free descriptor for the host lookup: the request says so")
            else:
                failures += 1
                print(f"FAIL no free descriptor for the host lookup: the request says so: {outcomes}")
        else:
            print("skip no free descriptor for the host lookup: no local name for this machine")
        # The libraries opened on first use (digests, the HTTP client) need
        # address space to be mapped: with the C heap full of pixels a digest
        # ended the program (runtime error 99), and a library that failed to
        # open once stayed missing after the memory was let go ("no HTTP
        # client" for the rest of the run). Each refusal must be no-memory,
        # and both must work once the pixels are gone.
        lazy = (f"r: try [b: copy [] loop 30000000 [append b make image! 10x10]]\n"
                f"d: try [checksum \"abc\" 'sha256] h: try [read {url}small]\nb: none recycle\n"
                "print [r/id either error? d [d/id] ['ok] either error? h [h/id] ['ok] "
                f"length? checksum \"abc\" 'sha256 length? read {url}small]")
        outcomes = [run(qel, lazy, kb)[1].strip() for kb in range(140000, 240001, 20000)]
        # (Whether the first fill leaves a library room to open depends on
        # where the heap's last chunk ended; a second fill after the first
        # refusal takes the room the refusal gave back, so the digest is
        # refused too.)
        again = lazy.replace("\nd: try", " try [loop 30000000 [append b make image! 10x10]]\nd: try", 1)
        outcomes += [run(qel, again, kb)[1].strip() for kb in range(200000, 240001, 20000)]
        sound = {f"no-memory {d} {h} 32 1048576" for d in ("ok", "no-memory") for h in ("ok", "no-memory")}
        if set(outcomes) <= sound and any(o.split()[1] == "no-memory" for o in outcomes) and \
                any(o.split()[2] == "no-memory" for o in outcomes):
            print("ok   no-memory caught: libraries opened on first use, and opened once memory is back")
        else:
            failures += 1
            print(f"FAIL no-memory caught: libraries opened on first use: {outcomes}")
        # Clipboard text that does not fit in memory: the capture was dropped
        # and the clipboard read as empty (none). The X clipboard's tools are
        # a script here that gives 150 MB of text.
        with tempfile.TemporaryDirectory() as tools:
            for tool in ("xclip", "xsel"):
                with open(os.path.join(tools, tool), "w") as f:
                    f.write('#!/bin/sh\ncase "$*" in *TARGETS*) echo UTF8_STRING; exit 0 ;; esac\n'
                            'exec head -c 157286400 /dev/zero | tr "\\\\0" x\n')
                os.chmod(os.path.join(tools, tool), 0o755)
            env = dict(os.environ, DISPLAY=":99", PATH=tools + ":" + os.environ["PATH"])
            env.pop("WAYLAND_DISPLAY", None)
            status, out = run(qel, "r: try [x: read-clipboard]\nx: none recycle\n" + DONE, 200000, env=env)
        if status == 0 and out.strip() == caught:
            print("ok   no-memory caught: clipboard text")
        else:
            failures += 1
            print(f"FAIL no-memory caught: clipboard text: status {status}, output {out.strip()[:300]!r}")
        # Memory refused for a buffer smaller than the pixels (a TIFF strip)
        # is no bad media either (it was bad-media). The limits step through
        # the band where the pixels fit and the strip does not: each load
        # works or raises no-memory, and both happen.
        tiff = tiff_file(4000, 4000)
        try:
            load = f"r: try [x: load %{tiff}]\nx: none recycle\n" + DONE
            outcomes = {run(qel, load, kb)[1].strip() for kb in range(60000, 160001, 4000)}
        finally:
            os.unlink(tiff)
        if outcomes == {caught, "no error then 5"}:
            print("ok   no-memory caught: a TIFF strip")
        else:
            failures += 1
            print(f"FAIL no-memory caught: a TIFF strip: {sorted(outcomes)}")
    finally:
        server.shutdown()
        for path in [png, deep_qelbin] + bombs:
            os.unlink(path)
    print(f"{failures} failed" if failures else "all passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
